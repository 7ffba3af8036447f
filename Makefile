# The two commands of the quick start (both first install the Debian packages
# of tools/debian-packages.txt that are missing):
#   make demo   builds the program and smooths the bundled sample site
#   make test   builds everything and runs every test: with g++ as shipped, then
#               with clang under AddressSanitizer and UndefinedBehaviorSanitizer
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_IMAGES := $(CURDIR)/build/demo-images

# Every build made here treats warnings as errors. The builds that test and
# package must build every part: a missing dependency stops them (the
# configuration names it), where make demo builds what it can.
REQUIRE_ALL ?= OFF
test package: REQUIRE_ALL = ON
CMAKE_OPTIONS = -DDORVELUNE_WERROR=ON -DDORVELUNE_REQUIRE_ALL=$(REQUIRE_ALL)

.PHONY: packages build demo test clean

# The Debian packages of tools/debian-packages.txt that are missing, installed
# before anything is built (nothing is done when all are there). Elsewhere than
# on Debian or Ubuntu: make demo INSTALL_PACKAGES=true
INSTALL_PACKAGES ?= tools/install-packages
packages:
	$(INSTALL_PACKAGES)

build: packages
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTIONS)
	cmake --build build -j $(JOBS)

demo: build
	rm -rf $(DEMO_IMAGES) && mkdir -p $(DEMO_IMAGES)
	cp -r tests/data/jacksboro $(DEMO_IMAGES)/jacksboro
	DORVELUNE_IMAGES=$(DEMO_IMAGES) build/dorvelune < demo/answers.txt
	@echo
	@echo "The smoothed DEM is $(DEMO_IMAGES)/jacksboro/smooth_m2.raw (described by smooth_m2.txt)."
	@if [ -x build/dorvelune-geo ]; then \
	  DORVELUNE_IMAGES=$(DEMO_IMAGES) build/dorvelune-geo preview jacksboro dem smooth river $(DEMO_IMAGES)/preview.png; \
	else echo "The picture needs dorvelune-geo, built where libgdal-dev and libcli11-dev are installed."; fi

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)
	CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDORVELUNE_SANITIZE=ON $(CMAKE_OPTIONS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# make package: the Debian packages build/dorvelune_VERSION_amd64.deb and
# build/dorvelune-mpi_VERSION_amd64.deb (dorvelune-geo-mpi)
.PHONY: package
package: build
	cmake --build build --target package

clean:
	rm -rf build build-sanitize build-win64

# make windows: build-win64/dorvelune.exe and dorvelune-geo.exe, 64-bit
# Windows programs cross-built with MinGW-w64, dorvelune-geo.exe over a static
# GDAL built once a machine from Debian's sources (windows/build-geo-deps),
# and build-win64/dorvelune-win64.zip, the QGIS plugin for Windows with
# dorvelune-geo.exe inside (docs/windows.md).
# make package-windows: build-win64/dorvelune-VERSION-win64.zip, the two
# programs with the README and the licences.
.PHONY: windows package-windows
windows: packages
	JOBS=$(JOBS) windows/build build-win64

package-windows: windows
	windows/package build-win64

# make bench: times the smoothing against the literal estimator, OpenCV and
# the memory-bandwidth floor, and prints the table of ratios (bench/README.md).
# Kept out of make test.
.PHONY: bench
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDORVELUNE_BENCH=ON -DDORVELUNE_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build build-bench -j $(JOBS)
	/usr/bin/python3 bench/run.py build-bench

# make bench-geo: times dorvelune-geo smooth against gdal_translate, the
# four-step path, GRASS and SAGA on a 10000 x 10000 GeoTIFF tiled from the
# sample site (bench/README.md lists the packages it needs). Kept out of
# make test and of CI.
.PHONY: bench-geo
bench-geo:
	cmake -S . -B build-bench-geo -DCMAKE_BUILD_TYPE=Release -DDORVELUNE_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build build-bench-geo -j $(JOBS) --target dorvelune dorvelune-geo
	/usr/bin/python3 bench/geo_run.py build-bench-geo

# make bench-dask: dorvelune.smooth on a 20000 x 20000 dask array on a
# LocalCluster of this machine's cores, against smooth in memory and
# dorvelune-geo smooth (bench/README.md). Kept out of make test.
.PHONY: bench-dask
bench-dask:
	cmake -S . -B build-bench-geo -DCMAKE_BUILD_TYPE=Release -DDORVELUNE_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build build-bench-geo -j $(JOBS) --target dorvelune-geo dorvelune_python
	/usr/bin/python3 bench/dask_run.py build-bench-geo

# make bench-nodata: dorvelune-geo smooth on a 10000 x 10000 DEM with a 30%
# nodata border and scattered holes against the same DEM without nodata
# (bench/README.md). Kept out of make test and of CI.
.PHONY: bench-nodata
bench-nodata:
	cmake -S . -B build-bench-geo -DCMAKE_BUILD_TYPE=Release -DDORVELUNE_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build build-bench-geo -j $(JOBS) --target dorvelune-geo
	/usr/bin/python3 bench/nodata_run.py build-bench-geo

# make bench-mpi: dorvelune-geo-mpi, K ranks x T threads against one process
# on every core, with the single writer and with every rank compressing its
# own tiles, on a 20000 x 20000 GeoTIFF tiled from the sample site; each
# stage's rate per rank and the projection to 10^11 cells (bench/README.md).
# Kept out of make test.
.PHONY: bench-mpi
bench-mpi:
	cmake -S . -B build-bench-mpi -DCMAKE_BUILD_TYPE=Release -DDORVELUNE_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build build-bench-mpi -j $(JOBS) --target dorvelune-geo dorvelune-geo-mpi
	/usr/bin/python3 bench/mpi_scale.py build-bench-mpi
