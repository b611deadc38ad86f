# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# mends the -dbgsym package that CPack's DEB generator makes. That one lists
# the build tree's absolute paths in its md5sums and carries no copyright
# and no changelog; it is unpacked and packed again with md5sums of its own
# paths, its debug files not executable, and usr/share/doc/x11cfg-dbgsym a
# link to the documentation of x11cfg, which it depends on in the same
# version (as Debian's own debug packages have it).
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  get_filename_component(dir "${package}" DIRECTORY)
  set(tree "${dir}/dbgsym-tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${DPKG_DEB}" -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT debug_files)
  set(sums "")
  foreach(f IN LISTS debug_files)
    file(CHMOD "${tree}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK x11cfg "${tree}/usr/share/doc/x11cfg-dbgsym" SYMBOLIC)
  execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
