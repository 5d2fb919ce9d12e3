# corvanta_embed(TARGET FUNCTION BASE_DIR GLOBS...)
# Packs the files under BASE_DIR matching GLOBS into TARGET, reachable through
# `const corvanta::embedded::Bundle& FUNCTION()`. Files are compressed with Brotli
# at build time; nothing generated is kept in git.
function(corvanta_embed target function base_dir)
  set(globs ${ARGN})
  set(patterns "")
  foreach(g IN LISTS globs)
    list(APPEND patterns "${base_dir}/${g}")
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${patterns})
  list(SORT files)
  set(rel "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH r "${base_dir}" "${f}")
    string(APPEND rel "${r}\n")
  endforeach()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${function}.files")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${rel}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND corvanta_embedgen "${out}" ${function} "${base_dir}" "${list_file}"
    DEPENDS corvanta_embedgen ${files} "${list_file}"
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
