# The consumer is built with the caller's compiler and CXX_FLAGS (those of a
# platform's preset: -stdlib=libc++, say).
#
# Installs the build into a scratch prefix (stripped, as the README says),
# builds the consumer project in tests/consumer against it (with CMake's
# package, and with pkg-config where it is there), and checks that the
# library, used as a stranger would, writes the converter's file and prints
# the converter's report.
#
# With PROJECT_SOURCE set, it first makes that build itself, in BUILD_DIR, as
# a user's plain command would but with the library shared, checks that it is
# a Release build, and removes it once installed: what is installed must run
# from the prefix alone, found through its run path.
foreach(var BUILD_DIR PREFIX SOURCE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
# Nothing from the caller's environment may find the library instead.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{CMAKE_BUILD_TYPE})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK})
if(DEFINED PROJECT_SOURCE)
  file(REMOVE_RECURSE ${BUILD_DIR})
  # A build for another system needs the same toolchain file as the caller's.
  set(toolchain "")
  if(TOOLCHAIN)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  endif()
  run(${CMAKE_COMMAND} -S ${PROJECT_SOURCE} -B ${BUILD_DIR} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} ${toolchain}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DBUILD_SHARED_LIBS=ON -DQDPACK_TESTS=OFF -DQDPACK_BENCHMARKS=OFF)
  load_cache(${BUILD_DIR} READ_WITH_PREFIX plain_ CMAKE_BUILD_TYPE)
  if(NOT plain_CMAKE_BUILD_TYPE STREQUAL "Release")
    message(FATAL_ERROR "a plain build is a '${plain_CMAKE_BUILD_TYPE}' build, not a Release one")
  endif()
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  run(${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel ${cores})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --strip)
file(GLOB_RECURSE shared ${PREFIX}/libqdp.so)
if(DEFINED PROJECT_SOURCE)
  file(REMOVE_RECURSE ${BUILD_DIR})
  if(NOT shared)
    message(FATAL_ERROR "BUILD_SHARED_LIBS=ON installed no libqdp.so")
  endif()
endif()
# A shared library exports qdp.h's functions and classes, nothing else.
if(shared AND NM)
  set(public "version|encode|encode_input|kernels|default_threads|progress_line|final_lines|final_size_line|read_qdp"
             "|level_sample|original_sample|sample_table|QdpFile::fewest_samples")
  string(JOIN "" public ${public})
  run(${NM} -D --defined-only -C ${shared})
  string(REPLACE "\n" ";" symbols "${out}")
  set(strangers "")
  set(exported "")
  foreach(line IN LISTS symbols)
    string(REGEX REPLACE "^[0-9a-f]* +[A-Za-z] +" "" symbol "${line}")
    if(symbol MATCHES "^qdp::(${public})(\\[abi:[a-z0-9]+\\])?\\(")
      list(APPEND exported ${CMAKE_MATCH_1})
    elseif(NOT symbol MATCHES "^(typeinfo for|typeinfo name for|vtable for) qdp::(Error|AllocationError)$"
           AND NOT symbol STREQUAL "")
      list(APPEND strangers "${symbol}")
    endif()
  endforeach()
  if(strangers)
    list(JOIN strangers "\n  " shown)
    message(FATAL_ERROR "libqdp.so exports more than the public API:\n  ${shown}")
  endif()
  list(LENGTH exported count)
  if(count LESS 13)
    message(FATAL_ERROR "libqdp.so exports only ${exported} of the public API")
  endif()
endif()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/cmake)

set(examples ${WORK}/cmake/example)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc_files ${PREFIX}/qdp.pc)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --cflags --libs qdp)
  separate_arguments(flags UNIX_COMMAND "${out}")
  if(shared)
    # A shared library outside the loader's folders: the README's run path.
    run(${PKG_CONFIG} --variable=libdir qdp)
    string(STRIP "${out}" libdir)
    list(APPEND flags -Wl,-rpath,${libdir})
  endif()
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  run(${CXX} ${cxx_flags} ${SOURCE}/example.cpp ${flags} -o ${WORK}/example-pc)
  list(APPEND examples ${WORK}/example-pc)
else()
  message(STATUS "pkg-config not found: only the CMake package is tried")
endif()

run(${WORK}/cmake/tone ${WORK}/tone.wav ${WORK}/samples.qdp)
run(${PREFIX}/bin/qdpack ${WORK}/tone.wav ${WORK}/tool.qdp)
# The tool's report without the banner and the "converting" line.
string(REGEX REPLACE "^QDPACK [^\n]*\n\nconverting [^\n]*\n\n" "" tool_report "${out}")
file(SHA256 ${WORK}/tool.qdp tool_file)
file(SHA256 ${WORK}/samples.qdp samples_file)
if(NOT samples_file STREQUAL tool_file)
  message(FATAL_ERROR "qdp::encode of the samples wrote another file than the tool")
endif()
set(n 0)
foreach(example ${examples})
  math(EXPR n "${n} + 1")
  run(${example} ${WORK}/tone.wav ${WORK}/lib${n}.qdp)
  if(NOT out STREQUAL tool_report)
    message(FATAL_ERROR "${example} printed\n${out}\nbut the tool printed\n${tool_report}")
  endif()
  file(SHA256 ${WORK}/lib${n}.qdp lib_file)
  if(NOT lib_file STREQUAL tool_file)
    message(FATAL_ERROR "${example} wrote another file than the tool")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX} ${WORK})
