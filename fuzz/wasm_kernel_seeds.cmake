# Makes the kernel fuzzer's seeds with make_seeds and runs the WebAssembly
# kernel's check on each of them, both under node.
#   cmake -DNODE=node -DSEEDS=make_seeds.js -DCHECK=wasm_kernel_check.js -DDIR=dir -P wasm_kernel_seeds.cmake
file(REMOVE_RECURSE "${DIR}")
execute_process(COMMAND "${NODE}" "${SEEDS}" "${DIR}/qdp" "${DIR}/wav" "${DIR}/kernel" RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "make_seeds failed: ${made}")
endif()
file(GLOB seeds "${DIR}/kernel/*")
list(LENGTH seeds count)
if(count EQUAL 0)
  message(FATAL_ERROR "make_seeds made no kernel seeds")
endif()
execute_process(COMMAND "${NODE}" "${CHECK}" 0 ${seeds} RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "wasm_kernel_check failed on the seeds: ${checked}")
endif()
