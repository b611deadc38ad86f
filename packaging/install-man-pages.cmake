# Installs the man pages, compressed, with the paths they name under the
# prefix being installed to (the sources name the package's /usr). Run by
# `cmake --install` and CPack with x11cfg_source_dir, x11cfg_work_dir,
# x11cfg_gzip, x11cfg_datadir and x11cfg_mandir set.
if(IS_ABSOLUTE "${x11cfg_datadir}")
  set(datadir "${x11cfg_datadir}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${x11cfg_datadir}")
endif()
if(IS_ABSOLUTE "${x11cfg_mandir}")
  set(mandir "${x11cfg_mandir}")
else()
  set(mandir "${CMAKE_INSTALL_PREFIX}/${x11cfg_mandir}")
endif()
file(MAKE_DIRECTORY "${x11cfg_work_dir}")
foreach(page x11cfg.1 os2path.1 os2attrib.1)
  file(READ "${x11cfg_source_dir}/man/${page}" text)
  string(REPLACE "/usr/share/x11cfg/" "${datadir}/x11cfg/" text "${text}")
  file(WRITE "${x11cfg_work_dir}/${page}" "${text}")
  execute_process(COMMAND "${x11cfg_gzip}" -9nf "${x11cfg_work_dir}/${page}" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL "${x11cfg_work_dir}/${page}.gz" DESTINATION "${mandir}/man1")
endforeach()
