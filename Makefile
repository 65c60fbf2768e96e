# Front door. Every target runs inside the Python 3.14 environment (tools/env provisions it
# on first use), so `make demo` and `make test` work on a fresh machine.

PKG := tarvo/_algos/voduv
PUBLIC := test demo bench build build-debug asan leaks fuzz

.PHONY: $(PUBLIC) clean

ifndef VODUV_IN_ENV

$(PUBLIC):
	@tools/env $(MAKE) --no-print-directory $@

else

PYTHON ?= python3.14
PYTHON_DBG ?= python3.14-dbg
HAVE_DBG := $(shell command -v $(PYTHON_DBG) >/dev/null 2>&1 && echo yes)

# cmake_build(dir, python, extra cmake args): configure once, then build incrementally.
define cmake_build
	@test -f $(1)/build.ninja || cmake -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$$(command -v $(2)) $(3) >$(1).log 2>&1 || { cat $(1).log; exit 1; }
	@cmake --build $(1) --parallel
endef

# The release module, written into the package folder so that tests import it from the checkout.
build:
	@mkdir -p build
	$(call cmake_build,build/release,$(PYTHON),-DVODUV_OUTPUT_DIR=$(CURDIR)/$(PKG))

# The same against the debug interpreter's headers (its module suffix differs: .cpython-314d-...).
build-debug:
ifeq ($(HAVE_DBG),yes)
	@mkdir -p build
	$(call cmake_build,build/debug,$(PYTHON_DBG),-DCMAKE_BUILD_TYPE=Debug -DVODUV_OUTPUT_DIR=$(CURDIR)/$(PKG))
endif

test: build build-debug
	$(PYTHON) -m pytest

demo: build
	$(PYTHON) examples/demo.py

bench: build
	$(PYTHON) bench/run.py

endif

clean:
	rm -rf build $(PKG)/*.so
