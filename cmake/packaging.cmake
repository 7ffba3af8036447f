# What `cmake --install` puts under its prefix, and the Debian packages that
# CPack makes of it (`make package`). Included last, once every target exists.
#
# Install components: everything but the MPI program is in the default one
# (Unspecified) or in python (the Python module); dorvelune-geo-mpi and its
# files are in mpi. The package dorvelune holds the first two, dorvelune-mpi
# the last, so that dorvelune never depends on OpenMPI.
include(GNUInstallDirs)

install(TARGETS dorvelune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dorvelune-geo)
  install(TARGETS dorvelune-geo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET dorvelune-geo-mpi)
  install(TARGETS dorvelune-geo-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mpi)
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
# The pages the README links to, where its links find them.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png"
        PATTERN "*.sbatch" PATTERN man EXCLUDE)
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
if(TARGET dorvelune-geo-mpi)
  # Every Debian package carries its own copyright file.
  install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dorvelune-mpi COMPONENT mpi)
endif()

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

# The Debian packages: dorvelune_VERSION_ARCH.deb and, with the MPI program,
# dorvelune-mpi_VERSION_ARCH.deb, their dependencies computed from the
# binaries by dpkg-shlibdeps (package dpkg-dev).
set(DORVELUNE_MAINTAINER "the dorvelune developers <dorvelune@dorvelune.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvelune)
set(CPACK_PACKAGE_VENDOR "the dorvelune developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DORVELUNE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# One package per group of components; each package's fields are set for its
# group (DORVELUNE, MPI), so that nothing of one reaches the other.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP dorvelune)
set(CPACK_DEBIAN_DORVELUNE_PACKAGE_NAME dorvelune)
set(DORVELUNE_DEBIAN_PACKAGES dorvelune)

# The summary line of each package is the first line of its description.
set(CPACK_DEBIAN_DORVELUNE_DESCRIPTION [[
smooths a Digital Elevation Model under a river mask
dorvelune replaces every cell of a DEM outside a river mask by the value of a
degree-n tensor-product Bezier surface over the window of the DEM around it,
while cells under the mask keep their value. It is an interactive console
dialogue over raw rasters. dorvelune-geo smooths a GeoTIFF DEM and its rivers
into a smoothed GeoTIFF in one command, band by band for DEMs of any size, and
brings GeoTIFF DEMs and vector rivers in and the results back out for the
dialogue. Includes a sample site.]])
if(TARGET dorvelune_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_COMPONENT_PYTHON_GROUP dorvelune)
  # The module is built for one Python version (its extension's ABI) and
  # works on numpy arrays.
  find_package(Python3 QUIET COMPONENTS Interpreter)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_DORVELUNE_PACKAGE_DEPENDS "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), \
python3 (<< ${Python3_VERSION_MAJOR}.${next_minor}), python3-numpy")
  # Python writes byte code beside the modules when they are first imported;
  # it is removed with the package, so that removing leaves nothing behind.
  set(CPACK_DEBIAN_DORVELUNE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/prerm)
  string(APPEND CPACK_DEBIAN_DORVELUNE_DESCRIPTION "\nThe Python module dorvelune smooths numpy arrays with the same engine.")
endif()
if(TARGET qgis_plugin)
  string(APPEND CPACK_DEBIAN_DORVELUNE_DESCRIPTION "\nThe QGIS plugin's ZIP is in /usr/share/dorvelune.")
endif()
string(APPEND CPACK_DEBIAN_DORVELUNE_DESCRIPTION "\nLicense: MIT.")

if(TARGET dorvelune-geo-mpi)
  list(APPEND CPACK_COMPONENTS_ALL mpi)
  set(CPACK_COMPONENT_MPI_GROUP mpi)
  set(CPACK_DEBIAN_MPI_PACKAGE_NAME dorvelune-mpi)
  list(APPEND DORVELUNE_DEBIAN_PACKAGES dorvelune-mpi)
  # OpenMPI's libraries come from dpkg-shlibdeps; a job, even of one rank,
  # needs its launcher and daemon (mpirun, orted), which no library names.
  set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "dorvelune (= ${PROJECT_VERSION}), openmpi-bin")
  set(CPACK_DEBIAN_MPI_DESCRIPTION [[
smooths a Digital Elevation Model under a river mask across an MPI job
dorvelune-geo-mpi is dorvelune-geo smooth across the ranks of an MPI job
(OpenMPI), started by mpirun or srun: each rank smooths its own band of lines
on every core of its node, and rank 0 writes the one GeoTIFF that dorvelune-geo
smooth writes, with the same command line and the same messages.
License: MIT.]])
endif()
include(CPack)
