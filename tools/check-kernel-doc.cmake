# Fails when DOC differs from what GEN (gen-kernel-doc) prints.
execute_process(COMMAND ${GEN} OUTPUT_VARIABLE want ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gen-kernel-doc failed: ${err}")
endif()
file(READ ${DOC} have)
if(NOT have STREQUAL want)
  message(FATAL_ERROR "${DOC} is not what the call table gives; rebuild it with: cmake --build <build dir> --target kernel-doc")
endif()
