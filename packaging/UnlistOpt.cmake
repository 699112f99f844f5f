# Run by CPack once it has made the packages. /opt is the system's: base-files makes it and no
# package lists it. A package that lists it has dpkg remove it with the package's folder when
# that was the last thing in it, which purge makes it. So each package is archived again
# without the entry of /opt itself (its folder /opt/korvantis stays listed).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/unlist-opt.sh ${package} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
