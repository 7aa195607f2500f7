# vkt plugged without a logger: prints "no logger plugged in", exit code 1,
# also with --log. (vkt reaches the logger through the handles, which write
# no line of the plug check; dll_smoke checks the log's lines and CR LF.)
execute_process(COMMAND ${emulator} ${program} --log plugged RESULT_VARIABLE code OUTPUT_VARIABLE out)
string(REPLACE "\r" "" out "${out}")
if(NOT code EQUAL 1 OR NOT out STREQUAL "no logger plugged in\n")
  message(FATAL_ERROR "vkt plugged: exit code ${code}, output '${out}'")
endif()
message(STATUS "no logger plugged in (exit code 1)")
