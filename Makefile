# Front door. Every target runs inside the Python 3.14 environment (tools/env provisions it
# on first use), so `make demo` and `make test` work on a fresh machine.

PKG := tarvo/_algos/voduv
PUBLIC := test demo bench docs build build-debug asan leaks nomem fuzz browsercheck kernel-sweep

.PHONY: $(PUBLIC) clean

ifndef VODUV_IN_ENV

# `make demo` and `make build` need only the first package set of tools/packages.txt; every
# other target adds the second when it is missing.
DEMO_SET := demo build

$(filter-out $(DEMO_SET),$(PUBLIC)):
	@tools/env $(MAKE) --no-print-directory $@ $(MAKEOVERRIDES)

$(DEMO_SET):
	@VODUV_ENV_SETS=demo tools/env $(MAKE) --no-print-directory $@ $(MAKEOVERRIDES)

# A from-scratch provisioning as a new user meets it (a fresh clone, a new empty root, `make
# demo`, then the test set), on the host and outside tools/env; CI runs it after `make test`.
.PHONY: fresh-check
fresh-check:
	@tools/fresh-check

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

# AddressSanitizer + UndefinedBehaviorSanitizer: the module built with -fsanitize=address,undefined
# (never into the package folder), staged into a copy of the checkout, and the whole suite run
# there with the runtime preloaded into the uninstrumented interpreter. AddressSanitizer reports
# go to files (subprocesses of the suite included); UndefinedBehaviorSanitizer ignores log_path
# and writes to stderr, which the suite therefore leaves uncaptured at the descriptor level
# (--capture=sys). Every report stops the process that makes it, and any report fails the run.
CXX_FOR_ASAN := g++
ASAN_RT := $(shell $(CXX_FOR_ASAN) -print-file-name=libasan.so 2>/dev/null)
HAVE_ASAN := $(if $(filter /%,$(ASAN_RT)),$(shell test -e "$(ASAN_RT)" && echo yes))
ASAN_STAGE := build/asan-stage
ASAN_REPORTS := build/asan-reports
ASAN_ENV := LD_PRELOAD=$(ASAN_RT) PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$(CURDIR)/$(ASAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONPATH=$(CURDIR)/$(ASAN_STAGE) VODUV_SANITIZER_RUN=1

# The whole suite (the leak check under the debug interpreter included), then the same suite
# against the sanitizer build when the compiler has the AddressSanitizer runtime.
test: build build-debug
	$(PYTHON) -m pytest
	@$(MAKE) --no-print-directory docs DOCS_BUILD=build/docs-check SPHINXOPTS="-W --keep-going -q"
	@$(MAKE) --no-print-directory browsercheck DOCS_BUILD=build/docs-check
ifeq ($(HAVE_ASAN),yes)
	@$(MAKE) --no-print-directory asan
else
	@echo "make test: $(CXX_FOR_ASAN) has no AddressSanitizer runtime; the sanitizer pass is skipped"
endif

# Reference-leak hunt over every call path, under the debug interpreter. Options go through
# LEAKCHECK_ARGS, e.g. `tools/env make leaks LEAKCHECK_ARGS="-v -k savitzky"` (variables given to
# a make outside the environment do not reach the one inside).
leaks: build-debug
ifeq ($(HAVE_DBG),yes)
	$(PYTHON_DBG) tools/leakcheck.py $(LEAKCHECK_ARGS)
else
	@echo "make leaks: the debug interpreter $(PYTHON_DBG) is not installed" >&2; exit 1
endif

# Allocation-failure sweep over every call path: each allocation of a call failed in turn, with
# the regular interpreter, then with the debug one, which also counts leaks. Options go through
# NOMEMCHECK_ARGS, e.g. `tools/env make nomem NOMEMCHECK_ARGS="-v -k import"`.
nomem: build build-debug
	$(PYTHON) tools/nomemcheck.py $(NOMEMCHECK_ARGS)
ifeq ($(HAVE_DBG),yes)
	$(PYTHON_DBG) tools/nomemcheck.py $(NOMEMCHECK_ARGS)
endif

# Hostile argument lists, and the differential fuzzer of what calls remember (in batches of fresh
# interpreters, some under the debug interpreter), with many more random examples than the
# regular run (`tools/env make fuzz FUZZ_EXAMPLES=50000` for another count).
FUZZ_EXAMPLES ?= 5000
fuzz: build build-debug
	VODUV_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) $(PYTHON) -m pytest -q tests/reliability/test_hostile_arguments.py tests/reliability/test_kernel_arguments.py \
		tests/test_cache_fuzz.py

# The vector kernel's property tests with every polyorder of every window from 1 to 201, each
# with every dtype of the probe, at every vector width (the regular run samples polyorders):
# the interior along lines, and whole smoothings along lines and side by side.
kernel-sweep: build
	VODUV_KERNEL_SWEEP=1 $(PYTHON) -m pytest -q -p no:cacheprovider tests/test_vector_kernel.py \
		tests/test_whole_kernel.py -k every_window

# ASAN_TESTS: the test files to run (default: the whole suite), e.g.
# `tools/env make asan ASAN_TESTS=tests/test_streaming.py`.
asan:
ifneq ($(HAVE_ASAN),yes)
	@echo "make asan: $(CXX_FOR_ASAN) has no AddressSanitizer runtime (libasan.so)" >&2; exit 1
else
	@mkdir -p build
	$(call cmake_build,build/asan,$(PYTHON),-DVODUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVODUV_OUTPUT_DIR=$(CURDIR)/build/asan/module)
	@# The stage is the checkout without its builds (the suite builds and imports from its root);
	@# its own build/ folder stays, so the builds that tests make there are reused.
	@mkdir -p $(ASAN_STAGE)
	@find $(ASAN_STAGE) -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
	@tar -cf - --exclude=./build --exclude=./.git --exclude='*.so' --exclude=__pycache__ \
		--exclude=.hypothesis --exclude=.pytest_cache --exclude=.mypy_cache --exclude=./demo-output --exclude=./docs/_build . \
		| tar -xf - -C $(ASAN_STAGE)
	@cp build/asan/module/signal.cpython-*.so $(ASAN_STAGE)/$(PKG)/
	@# The kernel module, where it is built (x86-64).
	@for m in build/asan/module/_correlate.cpython-*.so; do if [ -e "$$m" ]; then cp "$$m" $(ASAN_STAGE)/$(PKG)/; fi; done
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	@echo "make asan: running the suite against the sanitizer build in $(ASAN_STAGE)"
	@status=0; (cd $(ASAN_STAGE) && env $(ASAN_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider --capture=sys $(ASAN_TESTS)) || status=$$?; \
	if [ -n "$$(ls $(ASAN_REPORTS))" ]; then \
		cat $(ASAN_REPORTS)/*; echo "make asan: sanitizer reports (above, in $(ASAN_REPORTS))" >&2; exit 1; \
	fi; exit $$status
endif

demo: build
	$(PYTHON) examples/demo.py

bench: build
	$(PYTHON) bench/run.py

# Every page of the site that the last `make docs` built (its DOCS_BUILD, which it notes in
# build/docs-last: docs/_build by default, build/docs-check under `make test`), or of the one
# in DOCS_BUILD when given (`make browsercheck DOCS_BUILD=folder`), rendered by headless
# Chromium at 1280 x 900 and at a phone's 400 x 860 and checked (images, width, console
# errors, internal links, Chinese glyphs); a screenshot of each page at each size goes to
# that folder's screenshots/. Outside the sanitizer pass, with no preloaded library. Exit
# status 77 from the tool means Chromium cannot run here: a skip.
CHECKED_DOCS = $(if $(filter command line,$(origin DOCS_BUILD)),$(DOCS_BUILD),$$(cat build/docs-last 2>/dev/null || echo $(DOCS_BUILD)))
browsercheck:
	@site=$(CHECKED_DOCS); test -f $$site/html/index.html || { echo "make browsercheck: no site in $$site/html: run make docs first (or give DOCS_BUILD=folder)" >&2; exit 2; }; \
	status=0; env -u LD_PRELOAD $(PYTHON) tools/browsercheck.py $$site/html \
		--shots $$site/screenshots --quiet || status=$$?; \
	if [ $$status -eq 77 ]; then echo "make test: the browser check is skipped (see above)"; \
	elif [ $$status -ne 0 ]; then exit $$status; fi

# The documentation site into docs/_build/html, then the examples of the README and the guide
# run as doctests (both builders share one read of the sources). `make test` builds it afresh
# into build/docs-check with warnings as errors, so a broken reference or example fails.
DOCS_BUILD ?= docs/_build
SPHINXOPTS ?=
docs: build
	@$(if $(filter build/docs-check,$(DOCS_BUILD)),rm -rf $(DOCS_BUILD))
	$(PYTHON) -m sphinx -b html -d $(DOCS_BUILD)/doctrees $(SPHINXOPTS) docs $(DOCS_BUILD)/html
	@mkdir -p build && echo $(DOCS_BUILD) > build/docs-last
	$(PYTHON) -m sphinx -b doctest -d $(DOCS_BUILD)/doctrees $(SPHINXOPTS) docs $(DOCS_BUILD)/doctest

endif

clean:
	rm -rf build $(PKG)/*.so docs/_build
