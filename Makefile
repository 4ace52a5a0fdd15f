# The two commands: `make demo` and `make test`. Both install what they need first.
PRESETS_TESTED := host host32 asan tsan fuzz fuzz32
# Seconds each fuzz target runs under `make fuzz`, and its build: fuzz (64-bit) or fuzz32
# (the target's ABI).
FUZZ_SECONDS ?= 300
FUZZ_PRESET ?= fuzz
JOBS ?= $(shell nproc)

.PHONY: demo test deps checks analysis build-% test-% win32 package bench fuzz fuzz-coverage relocation-drop clean

deps:
	@scripts/deps.sh

# House rules that check themselves, before any suite runs.
checks:
	@scripts/check_includes.sh
	@scripts/check_format.sh
	@scripts/check_merge_markers.sh

build-%: deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)

test-%: build-% checks
	@ctest --preset $* -j $(JOBS)

# The real target from both toolchains (mingw-w64 gcc; clang in MSVC mode with lld-link),
# free and checked: images and their PE checks. The 32-bit tests load these images.
IMAGE_PRESETS := win32 win32-checked win32-clang win32-clang-checked

win32: deps checks
	@for p in $(IMAGE_PRESETS); do \
	  cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS) && ctest --preset $$p || exit 1; \
	done

# The driver package from the target build, its INF checked against what it ships.
package: build-host win32
	@scripts/package.sh

# clang-tidy and cppcheck on the kernel folders, in the target's ABI (the host32 build's commands).
analysis: build-host32
	@scripts/static_analysis.sh build/host32 $(JOBS)

# The images are built first: the 32-bit suite loads them.
test: win32 $(addprefix test-,$(PRESETS_TESTED)) package analysis
	@echo "all suites passed: $(PRESETS_TESTED) $(IMAGE_PRESETS) package, static analysis clean"

test-host32: export VOXA_REQUIRE_IMAGES = 1

demo: build-host
	@build/host/bin/voxacam run --frames 60 --out build/demo

# What ships first: the 32-bit build on the target's kernels against TurboJPEG's 32-bit library
# (its own SIMD choice, then SSE2 only), then the 64-bit host.
bench: build-host build-host32 win32
	@VOXA_JPEG_PATH=ssse3 build/host32/bin/voxajpeg_bench
	@VOXA_JPEG_PATH=ssse3 JSIMD_FORCESSE2=1 build/host32/bin/voxajpeg_bench
	@VOXA_JPEG_PATH=sse2 JSIMD_FORCESSE2=1 build/host32/bin/voxajpeg_bench
	@build/host/bin/voxajpeg_bench
	@VOXA_JPEG_PATH=scalar JSIMD_FORCENONE=1 build/host/bin/voxajpeg_bench
	@# One 640x480 camera picture: the shipped decoder images on the target's ABI, against the
	@# 32-bit build of the same sources on the kernels the images choose (the Linux build also
	@# has AVX2) and libjpeg-turbo's i386 library, in one run each.
	@mkdir -p build/bench
	@build/host32/bin/voxa_camera_picture build/bench/camera-640x480.jpg 640x480
	@for p in win32 win32-clang; do \
	  VOXA_JPEG_PATH=ssse3 build/host32/bin/voxacam bench decode build/bench/camera-640x480.jpg --repeat 500 --image build/$$p/bin/voxajpeg.sys; \
	done
	@# Both shipped images and libjpeg-turbo's i386 library side by side in one process, on
	@# every camera case, outputs compared byte for byte: with its own SIMD choice, then SSE2 only.
	@build/host32/bin/voxajpeg_images_bench build/win32/bin/voxajpeg.sys build/win32-clang/bin/voxajpeg.sys
	@JSIMD_FORCESSE2=1 build/host32/bin/voxajpeg_images_bench build/win32/bin/voxajpeg.sys build/win32-clang/bin/voxajpeg.sys
	@build/host/bin/voxajpeg_images_bench --host

# Every libFuzzer target (clang) for FUZZ_SECONDS at once, one process each (FUZZ_WORKERS=N:
# N each, going on past findings), then the decoder's mutator in the gcc sanitizer build for
# as long: gcc's code of the decoder too. fuzz_diff holds our decoder to libjpeg-turbo's
# scalar path and prints, at the end of its log, what each side accepted.
fuzz: build-$(FUZZ_PRESET) build-asan
	@scripts/fuzz.sh all build/$(FUZZ_PRESET)/bin build/$(FUZZ_PRESET)/long $(FUZZ_SECONDS)
	@build/asan/bin/voxa_fuzz --seconds $(FUZZ_SECONDS)

# What the corpora of the last `make fuzz` reach of the kernel folders.
fuzz-coverage: build-fuzz-coverage
	@scripts/fuzz.sh coverage build/fuzz-coverage/bin build/$(FUZZ_PRESET)/long

# How many single dropped base relocations of each toolchain's voxacam.sys the loaded-image
# suite catches: one suite run per relocation entry, at most six at once (a long run).
relocation-drop: build-host32 win32
	@for p in win32 win32-clang; do \
	  build/host32/bin/voxa_relocation_drop --images build/$$p/bin --suite build/host32/bin/voxa_image_tests \
	    --jobs 6 || exit 1; \
	done

clean:
	rm -rf build
