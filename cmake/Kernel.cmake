# Flags for code that runs in the kernel: no exceptions, RTTI, thread-safe statics,
# hosted library or floating point; bounded stack frames.
function(voxa_kernel_code target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -ffreestanding -fno-builtin-printf)
  # The stack budget per frame: GCC counts what a routine uses, Clang its frame.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wstack-usage=2048)
  else()
    target_compile_options(${target} PRIVATE -Wframe-larger-than=2048)
  endif()
  if(VOXA_WIN32)
    target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables
      -fno-stack-protector -fno-stack-check -mno-stack-arg-probe)
  endif()
endfunction()

# No floating point at all in the driver proper (the decoder decides per file).
function(voxa_no_float target)
  target_compile_options(${target} PRIVATE -mgeneral-regs-only)
endfunction()
