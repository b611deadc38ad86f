# Installs the font-index tool with the bin directory of the prefix being
# installed to written into it (the source names the package's /usr/bin), so
# that a copy of it in a drive tree finds this installation's os2path. Run by
# `cmake --install` and CPack with x11cfg_source_dir, x11cfg_work_dir,
# x11cfg_bindir and x11cfg_datadir set.
if(IS_ABSOLUTE "${x11cfg_bindir}")
  set(bindir "${x11cfg_bindir}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${x11cfg_bindir}")
endif()
if(IS_ABSOLUTE "${x11cfg_datadir}")
  set(datadir "${x11cfg_datadir}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${x11cfg_datadir}")
endif()
file(READ "${x11cfg_source_dir}/tools/mkfontdr.exe" text)
string(REPLACE "\ninstalled_bindir=/usr/bin\n" "\ninstalled_bindir=${bindir}\n" text "${text}")
file(MAKE_DIRECTORY "${x11cfg_work_dir}")
file(WRITE "${x11cfg_work_dir}/mkfontdr.exe" "${text}")
file(INSTALL "${x11cfg_work_dir}/mkfontdr.exe" DESTINATION "${datadir}/x11cfg"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
