# The Debian package: `cpack -G DEB` in a build folder makes vardel_VERSION_ARCH.deb
# from everything `cmake --install` puts under /usr. The shared libraries the
# programs and the Python extension link are turned into dependencies by
# dpkg-shlibdeps; what is loaded at run time without being linked (PLplot's
# cairo driver, numpy, the Python it was built for) is named here.

set(CPACK_PACKAGE_NAME vardel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vardel developers <vardel@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "rebuild a signal without the IMFs above a Hurst threshold, window by window")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Vardel decomposes a signal, a sound file or a text file of numbers, by
empirical mode decomposition, estimates per window a Hurst exponent of the
slow intrinsic mode functions with Higuchi's method, and rebuilds the signal
without the first IMF above a threshold and the slower ones.
.
The package holds the programs Vardel, vardel-inspect, vardel-sweep and
vardel-batch (a corpus over Dask's distributed scheduler), their manual
pages, the shared library with its headers, CMake and pkg-config files, and
the Python module vardel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own library: the programs in it find it there, and other
# packages get a shlibs entry for it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Only for the parts this build makes (see the optional parts at the top).
set(VARDEL_DEB_DEPENDS "")
if(VARDEL_BUILD_INSPECT)
  list(APPEND VARDEL_DEB_DEPENDS plplot-driver-cairo)
endif()
if(VARDEL_BUILD_PYTHON AND Python3_VERSION_MAJOR AND Python3_VERSION_MINOR)
  # The extension is built for one Python version.
  math(EXPR VARDEL_NEXT_PYTHON_MINOR "${Python3_VERSION_MINOR} + 1")
  list(APPEND VARDEL_DEB_DEPENDS
       "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})"
       "python3 (<< ${Python3_VERSION_MAJOR}.${VARDEL_NEXT_PYTHON_MINOR})"
       python3-numpy)
endif()
list(JOIN VARDEL_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# vardel-batch needs Dask; the rest of the package does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-distributed, python3-dask")

include(CPack)
