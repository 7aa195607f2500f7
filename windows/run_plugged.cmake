# vkt plugged without a logger: prints "no logger plugged in", exit code 1,
# and with --log the handle's failure to find one goes to VKT_API.log, with
# its time stamp and a CR LF line end.
file(REMOVE VKT_API.log)
execute_process(COMMAND ${emulator} ${program} --log plugged RESULT_VARIABLE code OUTPUT_VARIABLE out)
string(REPLACE "\r" "" out "${out}")
if(NOT code EQUAL 1 OR NOT out STREQUAL "no logger plugged in\n")
  message(FATAL_ERROR "vkt plugged: exit code ${code}, output '${out}'")
endif()
# file(READ) drops carriage returns: the line end is checked in hex.
file(READ VKT_API.log log)
file(READ VKT_API.log hex HEX)
if(NOT log MATCHES "^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9],[0-9][0-9][0-9]\tError  vktl [^\n]*\n$"
   OR NOT hex MATCHES "0d0a$")
  message(FATAL_ERROR "VKT_API.log: '${log}' (${hex})")
endif()
message(STATUS "no logger plugged in (exit code 1), logged: ${log}")
