# The two commands: `make demo` and `make test`. Both install what they need first.
PRESETS_TESTED := host host32 asan
JOBS ?= $(shell nproc)

.PHONY: demo test deps checks build-% test-% win32 package bench fuzz clean

deps:
	@scripts/deps.sh

# House rules that check themselves, before any suite runs.
checks:
	@scripts/check_includes.sh

build-%: deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)

test-%: build-% checks
	@ctest --preset $* -j $(JOBS)

win32: deps checks
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32 -j $(JOBS)
	@ctest --preset win32

# The driver package from the target build, its INF checked against what it ships.
package: build-host win32
	@scripts/package.sh

test: $(addprefix test-,$(PRESETS_TESTED)) win32 package
	@echo "all suites passed: $(PRESETS_TESTED) win32 package"

demo: build-host
	@build/host/bin/voxacam run --frames 60 --out build/demo

bench: build-host
	@build/host/bin/voxajpeg_bench
	@JSIMD_FORCENONE=1 build/host/bin/voxajpeg_bench
	@VOXA_JPEG_SSE2_ONLY=1 build/host/bin/voxajpeg_bench

fuzz: build-asan
	@build/asan/bin/voxa_fuzz --iterations 200000

clean:
	rm -rf build
