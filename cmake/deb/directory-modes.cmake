# Run by cpack between installing into its staging tree and packing it. The
# directories that the install step creates there are made with the caller's
# umask (0700 under umask 077), and the package would carry those modes; give
# each directory the modes that the install rules ask for.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(staged_directories)
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}")
    list(APPEND staged_directories "${path}")
  endif()
endforeach()
if(staged_directories)
  file(CHMOD ${staged_directories} DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endif()
