# What `cmake --install` (or `make install`) puts under the prefix: flic in
# bin, the filter and the kernel library in the library folder, the two
# headers a host includes (host.h and ombrel.h, C and C++) under
# include/flicfilter/boundary, a pkg-config file, a CMake package
# (find_package(flicfilter) gives flicfilter::flicfilter and
# flicfilter::ombrel) and flic's man page. boundary/kernel.h and
# boundary/callbacks.h are the filter's own (C++): no host includes them.
#
# Two components: Runtime (flic, the versioned libraries and their soname
# links, the man page) and Development (the unversioned links that hosts
# and the linker look for, the headers, the pkg-config and CMake files).
# Tests, benchmarks, fuzz targets and the helper programs install nothing.
include(CMakePackageConfigHelpers)

set(FLIC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/flicfilter)

install(TARGETS ombrel flicfilter EXPORT flicfilterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

# The headers keep the paths a host includes them by ("boundary/host.h");
# the filter's own headers stay out.
install(FILES
  ${PROJECT_SOURCE_DIR}/boundary/host.h
  ${PROJECT_SOURCE_DIR}/boundary/ombrel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/flicfilter/boundary COMPONENT Development)

install(EXPORT flicfilterTargets NAMESPACE flicfilter:: DESTINATION ${FLIC_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/flicfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/flicfilterConfig.cmake INSTALL_DESTINATION ${FLIC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/flicfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/flicfilterConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/flicfilterConfigVersion.cmake
  DESTINATION ${FLIC_CMAKE_DIR} COMPONENT Development)

# The .pc file finds the prefix from its own folder, so that an installed
# tree can move; an absolute library or include folder stays as given.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(FLIC_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(FLIC_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH FLIC_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" FLIC_PC_TO_PREFIX "${FLIC_PC_TO_PREFIX}")

# A host linked through the .pc runs without LD_LIBRARY_PATH: when the
# library folder is not one the system's loader searches by itself (a
# prefix of the user's, /opt/..., /usr/local before ldconfig has run),
# Libs carries -Wl,-rpath,${libdir}, as libtool records a run path for a
# library outside those folders; in a system folder (/usr/lib, a
# distribution's package) it carries none, as distributions require. The
# prefix is known only at install time (`cmake --install --prefix`), so
# the install picks one of the two files then. Windows has no run paths:
# a DLL is found beside the program.
set(FLIC_PC_RPATH "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/flicfilter.pc.in ${PROJECT_BINARY_DIR}/cmake/system/flicfilter.pc @ONLY)
if(WIN32)
  set(FLIC_PC_RPATH_DIRS "")
  install(FILES ${PROJECT_BINARY_DIR}/cmake/system/flicfilter.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
else()
  set(FLIC_PC_RPATH " -Wl,-rpath,\${libdir}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/flicfilter.pc.in ${PROJECT_BINARY_DIR}/cmake/flicfilter.pc @ONLY)
  # The loader's own folders: the platform's and those the compilers link
  # from without being told (/usr/lib/x86_64-linux-gnu on Debian).
  set(FLIC_SYSTEM_LIB_DIRS ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  list(REMOVE_DUPLICATES FLIC_SYSTEM_LIB_DIRS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install-pc.cmake.in ${PROJECT_BINARY_DIR}/cmake/install-pc.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/cmake/install-pc.cmake COMPONENT Development)
endif()

if(TARGET flic)
  install(TARGETS flic RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
if(TARGET flic_man_page)
  install(FILES ${FLIC_MAN_PAGE_FILE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()
