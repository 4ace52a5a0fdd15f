# The images linked by mingw-w64's GNU ld against import libraries from our module definitions.
set(VOXA_IMPORT_LIBS)
foreach(m ${VOXA_IMPORT_MODULES})
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/lib${m}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} -k -d ${CMAKE_CURRENT_SOURCE_DIR}/${m}.def -l ${lib}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${m}.def
    COMMENT "import library for ${m}")
  list(APPEND VOXA_IMPORT_LIBS ${lib})
endforeach()
add_custom_target(voxa_import_libs DEPENDS ${VOXA_IMPORT_LIBS})
set(VOXA_DRIVER_LINK_FLAGS
  -nostdlib -nostartfiles -nodefaultlibs
  -Wl,--subsystem,native
  -Wl,--image-base,0x10000
  -Wl,--file-alignment,0x200
  -Wl,--section-alignment,0x1000
  -Wl,--entry,_DriverEntry@8
  -Wl,--dynamicbase -Wl,--nxcompat
  -Wl,--enable-stdcall-fixup)

# voxajpeg.sys: an export driver with the decoder's three routines.
add_library(voxajpeg_sys SHARED ${CMAKE_CURRENT_SOURCE_DIR}/empty.cpp ${CMAKE_CURRENT_SOURCE_DIR}/voxajpeg.def)
set_target_properties(voxajpeg_sys PROPERTIES OUTPUT_NAME voxajpeg PREFIX "" SUFFIX ".sys"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_include_directories(voxajpeg_sys PRIVATE ${CMAKE_SOURCE_DIR})
voxa_kernel_code(voxajpeg_sys)
add_dependencies(voxajpeg_sys voxa_import_libs)
target_link_options(voxajpeg_sys PRIVATE ${VOXA_DRIVER_LINK_FLAGS} -Wl,--kill-at)
target_link_libraries(voxajpeg_sys PRIVATE -Wl,--whole-archive voxajpeg -Wl,--no-whole-archive
  ${CMAKE_CURRENT_BINARY_DIR}/libntoskrnl.a ${CMAKE_CURRENT_BINARY_DIR}/libhal.a)

# voxacam.sys: the camera minidriver.
voxa_no_float(voxadrv)
add_executable(voxacam_sys ${CMAKE_CURRENT_SOURCE_DIR}/empty.cpp)
set_target_properties(voxacam_sys PROPERTIES OUTPUT_NAME voxacam PREFIX "" SUFFIX ".sys"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(voxacam_sys voxa_import_libs)
target_link_options(voxacam_sys PRIVATE ${VOXA_DRIVER_LINK_FLAGS})
target_link_libraries(voxacam_sys PRIVATE -Wl,--whole-archive voxadrv -Wl,--no-whole-archive
  ${CMAKE_CURRENT_BINARY_DIR}/libusbcamex.a ${CMAKE_CURRENT_BINARY_DIR}/libstream.a
  ${CMAKE_CURRENT_BINARY_DIR}/libvoxajpeg_imports.a ${CMAKE_CURRENT_BINARY_DIR}/libntoskrnl.a
  ${CMAKE_CURRENT_BINARY_DIR}/libhal.a)

set(VOXA_VOXACAM_SYS $<TARGET_FILE:voxacam_sys>)
set(VOXA_VOXAJPEG_SYS $<TARGET_FILE:voxajpeg_sys>)
