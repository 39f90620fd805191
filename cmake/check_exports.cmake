cmake_minimum_required(VERSION 3.25)
# Fails when the shared library exports an internal name: only the public
# interface and the few internal calls its inline code makes may be there.
# LIBRARY is the shared library, NM the symbol lister.
set(allowed
    "subprocess::detail::ArgumentDeducer::set_option"  # the options, from Popen's constructors
    "subprocess::detail::run_command"                  # run()
    "subprocess::detail::finish_check_output")         # check_output()
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(public 0)
foreach(line IN LISTS lines)
  # "<address> <type> <name>": the name up to its parameter list.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\\(.*$" "" name "${name}")
  if(NOT name MATCHES "^subprocess::")
    continue()  # the standard library's templates, and other runtimes'
  endif()
  math(EXPR public "${public} + 1")
  if(name MATCHES "^subprocess::(detail|util|win)::" OR name MATCHES "anonymous namespace" OR
     name MATCHES "::Impl::")
    list(FIND allowed "${name}" at)
    if(at EQUAL -1)
      list(APPEND bad "${name}")
    endif()
  endif()
endforeach()
if(public EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no name of the library")
endif()
list(REMOVE_DUPLICATES bad)
if(bad)
  string(REPLACE ";" "\n  " shown "${bad}")
  message(FATAL_ERROR "${LIBRARY} exports internal names:\n  ${shown}")
endif()
message(STATUS "${public} names exported, none internal")
