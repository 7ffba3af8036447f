# What `cmake --install` puts under its prefix, and the Debian package that
# CPack makes of it (`make package`). Included last, once every target exists.
include(GNUInstallDirs)

install(TARGETS dorvelune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dorvelune-geo)
  install(TARGETS dorvelune-geo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The sample site and the answers that smooth it, as `make demo` uses them.
set(DORVELUNE_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/dorvelune)
install(DIRECTORY tests/data/jacksboro DESTINATION ${DORVELUNE_DATA_DESTINATION}
        PATTERN "*.aux.xml" EXCLUDE)
install(FILES demo/answers.txt DESTINATION ${DORVELUNE_DATA_DESTINATION})
if(TARGET qgis_plugin)
  install(FILES ${CMAKE_BINARY_DIR}/qgis/dorvelune.zip DESTINATION ${DORVELUNE_DATA_DESTINATION})
endif()

# Debian wants the licence as a machine-readable copyright file beside the
# documentation; it is made from LICENSE so that the two never differ.
file(READ LICENSE license_text)
string(REGEX REPLACE "\n$" "" license_text "${license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: dorvelune\n\n"
     "Files: *\n"
     "Copyright: 2026 the dorvelune developers\n"
     "License: MIT\n ${license_text}\n")
install(FILES README.md LICENSE ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man pages, compressed as Debian keeps them (-n: no name or time stamp,
# so the same page gives the same bytes).
set(man_pages docs/man/dorvelune.1)
if(TARGET dorvelune-geo)
  list(APPEND man_pages docs/man/dorvelune-geo.1)
endif()
set(compressed_pages)
foreach(page IN LISTS man_pages)
  get_filename_component(name ${page} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/${page} > ${compressed}
                     DEPENDS ${page} VERBATIM)
  list(APPEND compressed_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: dorvelune_VERSION_ARCH.deb, its dependencies computed
# from the binaries by dpkg-shlibdeps (package dpkg-dev).
set(DORVELUNE_MAINTAINER "the dorvelune developers <dorvelune@dorvelune.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvelune)
set(CPACK_PACKAGE_VENDOR "the dorvelune developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smooths a Digital Elevation Model under a river mask")
set(CPACK_PACKAGE_DESCRIPTION [[
dorvelune replaces every cell of a DEM outside a river mask by the value of a
degree-n tensor-product Bezier surface over the window of the DEM around it,
while cells under the mask keep their value. It is an interactive console
dialogue over raw rasters. dorvelune-geo smooths a GeoTIFF DEM and its rivers
into a smoothed GeoTIFF in one command, band by band for DEMs of any size, and
brings GeoTIFF DEMs and vector rivers in and the results back out for the
dialogue. Includes a sample site.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DORVELUNE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
if(TARGET dorvelune_python)
  # The module is built for one Python version (its extension's ABI) and
  # works on numpy arrays.
  find_package(Python3 QUIET COMPONENTS Interpreter)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), \
python3 (<< ${Python3_VERSION_MAJOR}.${next_minor}), python3-numpy")
  # Python writes byte code beside the modules when they are first imported;
  # it is removed with the package, so that removing leaves nothing behind.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/prerm)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\nThe Python module dorvelune smooths numpy arrays with the same engine.")
endif()
if(TARGET qgis_plugin)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\nThe QGIS plugin's ZIP is in /usr/share/dorvelune.")
endif()
string(APPEND CPACK_PACKAGE_DESCRIPTION "\nLicense: MIT.")
include(CPack)
