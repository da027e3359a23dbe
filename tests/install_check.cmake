# Installs the build into a scratch prefix and checks what arrives there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
include(GNUInstallDirs)
foreach(file ${CMAKE_INSTALL_BINDIR}/qdpack ${CMAKE_INSTALL_BINDIR}/qdpunpack
             ${CMAKE_INSTALL_MANDIR}/man1/qdpack.1 ${CMAKE_INSTALL_MANDIR}/man1/qdpunpack.1)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/${CMAKE_INSTALL_BINDIR}/qdpunpack --help RESULT_VARIABLE result OUTPUT_VARIABLE usage)
if(NOT result EQUAL 0 OR NOT usage MATCHES "^usage: qdpunpack")
  message(FATAL_ERROR "the installed qdpunpack does not run: ${result}")
endif()
file(REMOVE_RECURSE ${PREFIX})
