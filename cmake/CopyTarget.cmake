# cmake -DFROM=<tree> -DTO=<tree> -P CopyTarget.cmake
# Copies the target side's outputs of one build tree (mod/, sdk/lib/) into
# another, each file only when it differs, so that what did not change keeps
# its time and nothing that links it is made again.
foreach(dir mod sdk/lib)
  if(NOT IS_DIRECTORY ${FROM}/${dir})
    message(FATAL_ERROR "${FROM}/${dir} is missing: build ${FROM} first")
  endif()
  file(GLOB_RECURSE _files RELATIVE ${FROM}/${dir} ${FROM}/${dir}/*)
  foreach(f ${_files})
    get_filename_component(_sub ${TO}/${dir}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${_sub})
    file(COPY_FILE ${FROM}/${dir}/${f} ${TO}/${dir}/${f} ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
