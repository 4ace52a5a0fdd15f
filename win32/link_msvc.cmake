# The images linked as the driver kit links them: lld-link, with MSVC link's own options,
# against COFF import libraries made from our module definitions. Each image gets its PDB
# beside it, for the kernel debugger (and the PE check's symbol lookup); the image names it
# without the build's path. The kernel's loader checks the image checksum of drivers it
# loads at boot; lld-link 14 has no /RELEASE to write it, so it is stamped after the link.
set(VOXA_IMPORT_LIBS)
foreach(m ${VOXA_IMPORT_MODULES})
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/${m}.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${VOXA_DLLTOOL} -m i386 -k -d ${CMAKE_CURRENT_SOURCE_DIR}/${m}.def -l ${lib}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${m}.def
    COMMENT "import library for ${m}")
  list(APPEND VOXA_IMPORT_LIBS ${lib})
endforeach()
set(VOXA_LLD_FLAGS /nologo /DRIVER /SUBSYSTEM:NATIVE /ENTRY:DriverEntry /NODEFAULTLIB
    /BASE:0x10000 /FILEALIGN:0x200 /ALIGN:0x1000 /DYNAMICBASE /NXCOMPAT /INCREMENTAL:NO
    /OPT:REF /DEBUG /PDBALTPATH:%_PDB%)
set(VOXA_STAMP_CHECKSUM ${CMAKE_CURRENT_SOURCE_DIR}/pe_checksum.sh --write)
set(lib_dir ${CMAKE_CURRENT_BINARY_DIR})
add_custom_command(OUTPUT ${VOXA_BIN}/voxajpeg.sys ${VOXA_BIN}/voxajpeg.pdb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VOXA_BIN}
  COMMAND ${VOXA_LLD_LINK} ${VOXA_LLD_FLAGS} /DLL /IMPLIB:${lib_dir}/voxajpeg_sys.lib
    /DEF:${CMAKE_CURRENT_SOURCE_DIR}/voxajpeg_exports.def /OUT:${VOXA_BIN}/voxajpeg.sys /PDB:${VOXA_BIN}/voxajpeg.pdb
    /WHOLEARCHIVE:$<TARGET_FILE:voxajpeg> ${lib_dir}/ntoskrnl.lib ${lib_dir}/hal.lib
  COMMAND ${VOXA_STAMP_CHECKSUM} ${VOXA_BIN}/voxajpeg.sys
  DEPENDS voxajpeg ${VOXA_IMPORT_LIBS} ${CMAKE_CURRENT_SOURCE_DIR}/voxajpeg_exports.def
    ${CMAKE_CURRENT_SOURCE_DIR}/pe_checksum.sh
  COMMENT "lld-link voxajpeg.sys")
add_custom_command(OUTPUT ${VOXA_BIN}/voxacam.sys ${VOXA_BIN}/voxacam.pdb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VOXA_BIN}
  COMMAND ${VOXA_LLD_LINK} ${VOXA_LLD_FLAGS} /OUT:${VOXA_BIN}/voxacam.sys /PDB:${VOXA_BIN}/voxacam.pdb
    /WHOLEARCHIVE:$<TARGET_FILE:voxadrv> ${lib_dir}/usbcamex.lib ${lib_dir}/stream.lib
    ${lib_dir}/voxajpeg_imports.lib ${lib_dir}/ntoskrnl.lib ${lib_dir}/hal.lib
  COMMAND ${VOXA_STAMP_CHECKSUM} ${VOXA_BIN}/voxacam.sys
  DEPENDS voxadrv ${VOXA_IMPORT_LIBS} ${CMAKE_CURRENT_SOURCE_DIR}/pe_checksum.sh
  COMMENT "lld-link voxacam.sys")
voxa_no_float(voxadrv)
add_custom_target(voxa_images ALL DEPENDS ${VOXA_BIN}/voxajpeg.sys ${VOXA_BIN}/voxacam.sys)
set(VOXA_VOXACAM_SYS ${VOXA_BIN}/voxacam.sys)
set(VOXA_VOXAJPEG_SYS ${VOXA_BIN}/voxajpeg.sys)
