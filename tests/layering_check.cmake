# Holds the code to its layers, by the includes of every file:
# - the library (include/ and the folders below) includes nothing of the
#   tools, and its folders only downward:
#     exact       the exact arithmetic: nothing else of the library
#     kernels     the fast kernels' templates and their table: exact
#                 arithmetic only, no pass
#     isa         the kernels built for one instruction set each (x86/,
#                 arm/, wasm/): the kernels' templates and the exact
#                 arithmetic, no pass, and no other platform's
#     qdpformat   the file format: the public header and the exact
#                 arithmetic (the decoder's rounding) only
#     threads     the thread pool: nothing of the library
#     standard    the standard pass: nothing of a search, the optimal mode
#                 or the entry points
#     search      the staged gain search and the standard mode's stages:
#                 nothing of the optimal mode or the entry points
#     optimal     the optimal mode: not the entry points
#     api         the public entry points, which nothing below includes
# - the tools' layer and the tools (src/tools, src/qdpack, src/qdpunpack)
#   include the library only through its public header;
# - neither tool's folder includes the other's.
if(NOT DEFINED SOURCE)
  message(FATAL_ERROR "SOURCE is not set")
endif()
set(library_private "qdpformat/|exact/|kernels/|isa/|threads/|standard/|search/|optimal/|api/")
set(tools "tools/|qdpack/|qdpunpack/")
set(faults "")
function(check dir forbidden_pattern)
  file(GLOB_RECURSE files ${SOURCE}/${dir}/*.h ${SOURCE}/${dir}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(included MATCHES "^(${forbidden_pattern})")
        file(RELATIVE_PATH shown ${SOURCE} ${file})
        list(APPEND faults "${shown} includes \"${included}\"")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()
check(include "${library_private}|${tools}")
check(src/exact "qdpformat/|kernels/|isa/|threads/|standard/|search/|optimal/|api/|${tools}")
check(src/kernels "qdpformat/|isa/|threads/|standard/|search/|optimal/|api/|${tools}")
# One platform's kernels know nothing of another's.
set(passes "qdpformat/|threads/|standard/|search/|optimal/|api/|${tools}")
check(src/isa/x86 "isa/arm/|isa/wasm/|${passes}")
check(src/isa/arm "isa/x86/|isa/wasm/|${passes}")
check(src/isa/wasm "isa/x86/|isa/arm/|${passes}")
check(src/qdpformat "kernels/|isa/|threads/|standard/|search/|optimal/|api/|${tools}")
check(src/threads "qdpformat/|exact/|kernels/|isa/|standard/|search/|optimal/|api/|${tools}")
check(src/standard "search/|optimal/|api/|${tools}")
check(src/search "optimal/|api/|${tools}")
check(src/optimal "api/|${tools}")
check(src/api "${tools}")
check(src/tools "${library_private}|qdpack/|qdpunpack/")
check(src/qdpack "${library_private}|qdpunpack/")
check(src/qdpunpack "${library_private}|qdpack/")
# Every folder of the library is checked above: a new one must be placed.
file(GLOB library_folders LIST_DIRECTORIES true RELATIVE ${SOURCE}/src ${SOURCE}/src/*)
foreach(folder ${library_folders})
  if(NOT folder MATCHES "^(qdpformat|exact|kernels|isa|threads|standard|search|optimal|api|tools|qdpack|qdpunpack)$")
    list(APPEND faults "src/${folder} is in no layer of tests/layering_check.cmake")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "includes across layers:\n  ${shown}")
endif()
