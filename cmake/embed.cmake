# embed_files(TARGET target FILES name=path ...): compiles each file's bytes into TARGET
# as tunnel::name() -> std::string_view.
function(embed_files)
  cmake_parse_arguments(EMBED "" "TARGET" "FILES" ${ARGN})
  foreach(entry IN LISTS EMBED_FILES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "Missing file to embed: ${path} (run scripts/test.sh or scripts/run.sh, which install it)")
    endif()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${path} -DOUTPUT=${output} -DNAME=${name}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS "${path}" ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      VERBATIM)
    target_sources(${EMBED_TARGET} PRIVATE "${output}")
  endforeach()
endfunction()
