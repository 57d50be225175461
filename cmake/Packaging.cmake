# The Debian packages: `cpack -G DEB` in a build folder makes, from what
# `cmake --install` puts under /usr, the packages Debian would split it into:
#   libvardel0      the shared library (component library)
#   libvardel-dev   its header, the .so link, the CMake and pkg-config files
#                   (development)
#   python3-vardel  the Python module (python)
#   vardel          the programs and their manual pages (programs)
# each stripped, with its copyright and changelog. The shared libraries the
# programs and the Python extension link (libvardel0 among them) are turned
# into dependencies by dpkg-shlibdeps; what is loaded at run time without
# being linked (PLplot's cairo driver, numpy, the Python it was built for)
# is named here.

set(VARDEL_DEB_CONTACT "Vardel developers <vardel@users.noreply.example>")
set(CPACK_PACKAGE_NAME vardel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VARDEL_DEB_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE vardel)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library package's shlibs file and dependencies are written here (see
# below): CPack's own would come with maintainer scripts calling ldconfig,
# where Debian uses a trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(VARDEL_DEB_COMPONENTS library development programs)
if(VARDEL_BUILD_PYTHON)
  list(APPEND VARDEL_DEB_COMPONENTS python)
endif()
set(CPACK_COMPONENTS_ALL ${VARDEL_DEB_COMPONENTS})

# The summary, then the text, then a paragraph of each package's own: CPack
# indents the lines and marks the empty one.
set(VARDEL_DEB_ABOUT
"Vardel decomposes a signal, a sound file or a text file of numbers, by
empirical mode decomposition, estimates per window a Hurst exponent of the
slow intrinsic mode functions with Higuchi's method, and rebuilds the signal
without the first IMF above a threshold and the slower ones.
")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvardel0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"signal rebuilding without IMFs above a Hurst threshold - library
${VARDEL_DEB_ABOUT}
This package holds the shared library libvardel.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvardel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvardel0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"signal rebuilding without IMFs above a Hurst threshold - development files
${VARDEL_DEB_ABOUT}
This package holds the header vardel/vardel.hpp, the link to the library,
and the files find_package(Vardel) and pkg-config read.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vardel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"signal rebuilding without IMFs above a Hurst threshold - Python 3 module
${VARDEL_DEB_ABOUT}
This package holds the Python 3 module vardel, with numpy arrays.")
if(VARDEL_BUILD_PYTHON AND Python3_VERSION_MAJOR AND Python3_VERSION_MINOR)
  # The extension is built for one Python version.
  math(EXPR VARDEL_NEXT_PYTHON_MINOR "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${VARDEL_NEXT_PYTHON_MINOR}), python3-numpy")
endif()

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME vardel)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
"rebuild a signal without the IMFs above a Hurst threshold, window by window
${VARDEL_DEB_ABOUT}
This package holds the programs Vardel, vardel-inspect, vardel-sweep and
vardel-batch (a corpus over Dask's distributed scheduler) and their manual
pages.")
# Only for the parts this build makes (see the optional parts at the top).
set(VARDEL_DEB_DEPENDS "")
if(VARDEL_BUILD_INSPECT)
  list(APPEND VARDEL_DEB_DEPENDS plplot-driver-cairo)
endif()
if(VARDEL_BUILD_PYTHON)
  # vardel-batch is the module's command.
  list(APPEND VARDEL_DEB_DEPENDS python3 "python3-vardel (= ${PROJECT_VERSION})")
  # ... and needs Dask; the rest of the package does not.
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "python3-distributed, python3-dask")
endif()
list(JOIN VARDEL_DEB_DEPENDS ", " CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS)

# The release's date, as seconds since 1970 (UTC): the changelog's date, and
# the time every file of the packages carries (cpack reads SOURCE_DATE_EPOCH),
# so that two packagings of one build are the same bytes. A SOURCE_DATE_EPOCH
# of the packager's own is kept.
set(VARDEL_RELEASE_EPOCH 1798156800)
set(_vardel_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${VARDEL_RELEASE_EPOCH})
string(TIMESTAMP VARDEL_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_vardel_epoch}")

# The library's package: its shlibs entry for the packages built against it,
# the ldconfig trigger, and its own dependencies found by dpkg-shlibdeps when
# cpack runs (cmake/CPackOptions.cmake.in), the library being built by then.
set(VARDEL_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
file(WRITE ${VARDEL_DEB_DIR}/shlibs "libvardel ${PROJECT_VERSION_MAJOR} libvardel0 (>= ${PROJECT_VERSION})\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${VARDEL_DEB_DIR}/triggers COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
# The programs' and the module's dependencies likewise (they link the
# library being packaged).
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS OFF)
set(VARDEL_DEB_PROGRAM_FILES "$<TARGET_FILE:Vardel>" "$<TARGET_FILE:vardel-sweep>")
if(VARDEL_BUILD_INSPECT)
  list(APPEND VARDEL_DEB_PROGRAM_FILES "$<TARGET_FILE:vardel-inspect>")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(VARDEL_DEB_PYTHON_FILES "")
if(VARDEL_BUILD_PYTHON)
  set(VARDEL_DEB_PYTHON_FILES "$<TARGET_FILE:vardel_python>")
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${VARDEL_DEB_DIR}/shlibs ${VARDEL_DEB_DIR}/triggers)
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake.in ${VARDEL_DEB_DIR}/CPackOptions.cmake.in
               @ONLY)
file(GENERATE OUTPUT ${VARDEL_DEB_DIR}/CPackOptions.cmake INPUT ${VARDEL_DEB_DIR}/CPackOptions.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${VARDEL_DEB_DIR}/CPackOptions.cmake)

# The module's package takes back, before its files go, the byte-code that
# Python wrote beside them (as root imports it), which would otherwise leave
# an empty folder that imports as a namespace package.
if(VARDEL_BUILD_PYTHON)
  set(VARDEL_PYTHON_PACKAGE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${VARDEL_PYTHON_INSTALL_DIR}/vardel)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python-prerm.in ${VARDEL_DEB_DIR}/python/prerm
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${VARDEL_DEB_DIR}/python/prerm)
endif()

# Every package's copyright and changelog, in the package's own folder of
# /usr/share/doc; only for the packages (a plain install leaves them out).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${VARDEL_DEB_DIR}/changelog @ONLY)
if(VARDEL_GZIP)
  execute_process(COMMAND ${VARDEL_GZIP} -9n -c ${VARDEL_DEB_DIR}/changelog
                  OUTPUT_FILE ${VARDEL_DEB_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
endif()
foreach(component ${VARDEL_DEB_COMPONENTS})
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${VARDEL_DEB_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
