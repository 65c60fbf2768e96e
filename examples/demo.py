"""Smooth noisy data with tarvo._algos.voduv.signal and see how well it works.

Run from the checkout with ``make demo`` (or ``python3.14 examples/demo.py`` once the
module is built). Three data sets made with a fixed seed are smoothed with both filters,
all four edge modes and several repeat counts:

* a spectrum: a few Gaussian peaks on a sloping baseline, one of them cut by the left edge;
* a sensor trace: a slow wave, a step when a heater switches on, a ramp at the end;
* a 2-D stack of spectra (one per time step, a peak drifting across them), smoothed along
  axis 1 so that every spectrum is smoothed on its own.

The table gives the RMS error against the clean signal, over the whole signal and over the
edges alone, and the time per call; the figure (written to demo-output/) shows raw, clean
and smoothed curves with the edges zoomed in.
"""

import pathlib
import platform
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))   # use the module built in this checkout

import numpy as np  # noqa: E402
import scipy  # noqa: E402

try:
    import tarvo._algos.voduv.signal as voduv_signal
except ImportError as exc:   # not built yet
    sys.exit(f"cannot import tarvo._algos.voduv.signal ({exc}); build it first: make build")
from tarvo._algos.voduv.signal import Smooth, moving_average, savitzky_golay  # noqa: E402

import smoothing_figures as figures  # noqa: E402  (examples/, beside this script)
from smoothing_figures import EDGE_MODES, plt  # noqa: E402

REPEATS = (1, 2, 4)
OUTPUT = ROOT / "demo-output" / "smoothing-demo.png"


# --- measuring -------------------------------------------------------------------------------

def rms(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - b) ** 2)))


def edge_rms(a, b, width, axis):
    """RMS error over the first and last `width` samples along `axis`."""
    n = np.shape(b)[axis]
    edges = np.r_[0:width, n - width:n]
    return rms(np.take(a, edges, axis=axis), np.take(b, edges, axis=axis))


def seconds_per_call(call):
    call()
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            call()
        elapsed = time.perf_counter() - start
        if elapsed >= 0.02:
            break
        calls *= 4
    best = elapsed
    for _ in range(2):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, time.perf_counter() - start)
    return best / calls


FILTERS = {
    "savitzky_golay": lambda data, window, times, mode, axis:
        savitzky_golay(data, window, times, mode, axis=axis),
    "moving_average": lambda data, window, times, mode, axis:
        moving_average(data, window, times, mode, axis=axis),
}


def table(title, clean, noisy, window, axis):
    print(f"\n{title}")
    print(f"  window {window}, axis {axis}; raw data: RMS error {rms(noisy, clean):.4f}, "
          f"at the edges {edge_rms(noisy, clean, window, axis):.4f}")
    heads = "".join(f"  times={t:<3}" for t in REPEATS)
    print(f"  {'filter':<15} {'edge mode':<9}{heads}  edges(times=1)  µs/call(times=1)")
    for name, smooth in FILTERS.items():
        for mode in EDGE_MODES:
            errors = [rms(smooth(noisy, window, t, mode, axis), clean) for t in REPEATS]
            edge = edge_rms(smooth(noisy, window, 1, mode, axis), clean, window, axis)
            cost = seconds_per_call(lambda: smooth(noisy, window, 1, mode, axis)) * 1e6
            cells = "".join(f"  {e:<9.4f}" for e in errors)
            print(f"  {name:<15} {mode:<9}{cells}  {edge:<14.4f}  {cost:>16.1f}")


# --- the figure ------------------------------------------------------------------------------

def draw_figure(spectrum, trace, stack):
    fig = plt.figure(figsize=(15, 14), layout="constrained")
    rows = fig.add_gridspec(3, 1)
    top = [rows[i].subgridspec(1, 2, width_ratios=[2.2, 1]) for i in range(2)]
    axes = [[fig.add_subplot(top[i][0, j]) for j in range(2)] for i in range(2)]
    bottom = rows[2].subgridspec(1, 3, width_ratios=[1, 1, 1.1])
    fig.suptitle("tarvo._algos.voduv.signal: Savitzky-Golay and moving-average smoothing",
                 fontsize=14)

    figures.plot_filters(axes[0][0], spectrum)
    figures.plot_spectrum_left_edge(axes[0][1], spectrum)
    figures.plot_trace_repeats(axes[1][0], trace)
    figures.plot_trace_right_edge(axes[1][1], trace)

    # 2-D stack, each row smoothed along axis 1.
    smoothed = figures.smooth_stack(stack)
    images = [fig.add_subplot(bottom[0, j]) for j in range(2)]
    figures.plot_images(images, stack, [(stack[2], "2-D stack, raw: 40 spectra (rows)"),
                                        (smoothed, "savitzky_golay along axis 1, window 15")],
                        colorbar_of=fig)
    figures.plot_row(fig.add_subplot(bottom[0, 2]), stack, smoothed)

    OUTPUT.parent.mkdir(exist_ok=True)
    fig.savefig(OUTPUT, dpi=100)
    plt.close(fig)


def main():
    print(f"tarvo._algos.voduv.signal from {voduv_signal.__file__}")
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, SciPy {scipy.__version__}")

    spectrum, trace, stack = figures.demo_data()

    # The two ways in: one call, or a Smooth object whose parameters are checked once.
    x, clean, noisy = spectrum
    one_call = savitzky_golay(noisy, window_size=21)
    smoother = Smooth(noisy, 21, 1, "interp", 0)
    assert np.array_equal(one_call, smoother.savitzky_golay())
    assert np.array_equal(moving_average(noisy, 21), smoother.moving_average())

    table(f"Spectrum, 1-D, {noisy.size} points, noise sigma 0.05", clean, noisy, 21, 0)
    _, clean, noisy = trace
    table(f"Sensor trace, 1-D, {noisy.size} points, noise sigma 0.25", clean, noisy, 31, 0)
    _, clean, noisy = stack
    table(f"Stack of spectra, 2-D {noisy.shape}, noise sigma 0.12, smoothed along axis 1",
          clean, noisy, 15, 1)
    rows = np.stack([savitzky_golay(row, 15) for row in noisy])
    print(f"  axis=1 equals smoothing each row on its own: "
          f"{np.allclose(savitzky_golay(noisy, 15, axis=1), rows)}")

    draw_figure(spectrum, trace, stack)
    print(f"\nfigure written to {OUTPUT}")


if __name__ == "__main__":
    main()
