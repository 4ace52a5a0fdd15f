# The real target built as the Windows driver kit's compiler sees the sources: clang in MSVC
# mode (MSVC ABI, __stdcall/__fastcall/__declspec dialect), linked by lld-link.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
# No Windows SDK here: the compiler checks build libraries, never a linked program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_AR llvm-ar CACHE FILEPATH "" FORCE)
set(VOXA_WIN32 ON CACHE BOOL "" FORCE)
set(VOXA_WIN32_MSVC ON CACHE BOOL "" FORCE)
set(VOXA_LLD_LINK lld-link CACHE FILEPATH "")
set(VOXA_DLLTOOL llvm-dlltool CACHE FILEPATH "")
set(CMAKE_OBJDUMP i686-w64-mingw32-objdump)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
