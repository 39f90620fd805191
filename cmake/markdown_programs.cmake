# The programs of a Markdown file, built and run as tests: every block
# fenced as ```cpp name=NAME is a complete program, and a block fenced as
# ```text output=NAME is exactly what it prints. Each becomes the executable
# doc_NAME and the test Docs.NAME, run in a scratch folder of its own.

# The text of each fenced block whose opening line is "```<tag>=NAME": sets
# <out>_NAMES and <out>_<NAME>.
function(subprocess_fenced_blocks text tag out)
  set(names "")
  set(rest "${text}")
  set(opening "```${tag}=")
  string(LENGTH "${opening}" opening_length)
  while(TRUE)
    string(FIND "${rest}" "${opening}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR at "${at} + ${opening_length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" "\n" eol)
    string(SUBSTRING "${rest}" 0 ${eol} name)
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${rest}" ${eol} -1 rest)
    string(FIND "${rest}" "```" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "the block ${tag}=${name} has no end")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} body)
    string(SUBSTRING "${rest}" ${close} -1 rest)
    list(APPEND names ${name})
    set(${out}_${name} "${body}" PARENT_SCOPE)
  endwhile()
  set(${out}_NAMES "${names}" PARENT_SCOPE)
endfunction()

function(subprocess_markdown_programs markdown)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${markdown})
  file(READ ${markdown} text)
  subprocess_fenced_blocks("${text}" "cpp name" program)
  subprocess_fenced_blocks("${text}" "text output" printed)
  if(NOT program_NAMES)
    message(FATAL_ERROR "${markdown} has no program")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/docs-programs)
  foreach(name IN LISTS program_NAMES)
    if(TARGET doc_${name})
      message(FATAL_ERROR "two programs named ${name} (the second in ${markdown})")
    endif()
    if(NOT DEFINED printed_${name})
      message(FATAL_ERROR "${markdown}: the program ${name} has no ```text output=${name} block")
    endif()
    # Written only when changed, so that a configure rebuilds nothing else.
    file(CONFIGURE OUTPUT ${dir}/${name}.cpp CONTENT "${program_${name}}" @ONLY)
    file(CONFIGURE OUTPUT ${dir}/${name}.expected CONTENT "${printed_${name}}" @ONLY)
    add_executable(doc_${name} ${dir}/${name}.cpp)
    target_link_libraries(doc_${name} PRIVATE subprocess::subprocess)
    target_compile_options(doc_${name} PRIVATE ${SUBPROCESS_WARNINGS})
    file(MAKE_DIRECTORY ${dir}/run-${name})
    add_test(NAME Docs.${name}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:doc_${name}>
              -DEXPECTED=${dir}/${name}.expected -P ${PROJECT_SOURCE_DIR}/cmake/run_and_compare.cmake
      WORKING_DIRECTORY ${dir}/run-${name})
  endforeach()
endfunction()
