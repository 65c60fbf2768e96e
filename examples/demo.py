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

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import scipy  # noqa: E402

try:
    import tarvo._algos.voduv.signal as voduv_signal
except ImportError as exc:   # not built yet
    sys.exit(f"cannot import tarvo._algos.voduv.signal ({exc}); build it first: make build")
from tarvo._algos.voduv.signal import Smooth, moving_average, savitzky_golay  # noqa: E402

EDGE_MODES = ("mirror", "nearest", "wrap", "interp")
REPEATS = (1, 2, 4)
OUTPUT = ROOT / "demo-output" / "smoothing-demo.png"
ROW = 20   # the row of the 2-D stack drawn as a curve


# --- data ------------------------------------------------------------------------------------

def gaussian(x, center, height, width):
    return height * np.exp(-0.5 * ((x - center) / width) ** 2)


def make_spectrum(rng):
    x = np.linspace(0.0, 100.0, 1000)
    clean = 0.10 + 0.002 * x
    for center, height, width in [(3.0, 1.0, 2.5), (30.0, 0.6, 1.5), (52.0, 1.2, 4.0),
                                  (58.0, 0.5, 1.2), (80.0, 0.8, 1.0)]:
        clean += gaussian(x, center, height, width)
    return x, clean, clean + rng.normal(0.0, 0.05, x.size)


def make_sensor_trace(rng):
    t = np.linspace(0.0, 10.0, 800)
    clean = 20.0 + 0.3 * np.sin(2 * np.pi * t / 7.0)
    clean += np.where(t >= 3.5, 2.0, 0.0)                 # heater on
    clean += np.where(t >= 8.5, 1.5 * (t - 8.5), 0.0)     # ramp up to the end
    return t, clean, clean + rng.normal(0.0, 0.25, t.size)


def make_spectra_stack(rng):
    x = np.linspace(0.0, 100.0, 400)
    steps = np.arange(40)
    centers = 30.0 + steps[:, None]                      # the peak drifts one unit per step
    clean = 0.2 + gaussian(x[None, :], centers, 0.5 + steps[:, None] / 40.0, 2.0)
    return x, clean, clean + rng.normal(0.0, 0.12, clean.shape)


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

MODE_COLOURS = {"mirror": "tab:blue", "nearest": "tab:orange", "wrap": "tab:red",
                "interp": "tab:green"}


def raw_points(ax, x, y):
    ax.plot(x, y, ".", color="0.6", markersize=2.5, label="raw (noisy)")


def clean_line(ax, x, y):
    ax.plot(x, y, "--", color="black", linewidth=1.4, label="clean")


def draw_figure(spectrum, trace, stack):
    fig = plt.figure(figsize=(15, 14), layout="constrained")
    rows = fig.add_gridspec(3, 1)
    top = [rows[i].subgridspec(1, 2, width_ratios=[2.2, 1]) for i in range(2)]
    axes = [[fig.add_subplot(top[i][0, j]) for j in range(2)] for i in range(2)]
    bottom = rows[2].subgridspec(1, 3, width_ratios=[1, 1, 1.1])
    fig.suptitle("tarvo._algos.voduv.signal: Savitzky-Golay and moving-average smoothing",
                 fontsize=14)

    # Spectrum, whole range: the two filters at one window.
    x, clean, noisy = spectrum
    ax = axes[0][0]
    raw_points(ax, x, noisy)
    clean_line(ax, x, clean)
    ax.plot(x, savitzky_golay(noisy, 21), color="tab:green", label="savitzky_golay, window 21")
    ax.plot(x, moving_average(noisy, 21), color="tab:purple",
            label="moving_average, window 21")
    ax.plot(x, moving_average(noisy, 21, times=4), color="tab:pink",
            label="moving_average, window 21, times=4")
    ax.set(title="Spectrum: moving average flattens narrow peaks, Savitzky-Golay keeps them",
           xlabel="wavelength (a.u.)", ylabel="intensity")
    ax.axvspan(0, 6, color="gold", alpha=0.15)
    ax.legend(loc="upper right", fontsize=8)

    # Spectrum, left edge: the four edge modes.
    ax = axes[0][1]
    edge = x <= 6
    raw_points(ax, x[edge], noisy[edge])
    clean_line(ax, x[edge], clean[edge])
    for mode in EDGE_MODES:
        ax.plot(x[edge], savitzky_golay(noisy, 41, edge_mode=mode)[edge],
                color=MODE_COLOURS[mode], label=f"edge_mode='{mode}'")
    ax.set(title="Left edge (shaded), savitzky_golay window 41", xlabel="wavelength (a.u.)")
    ax.legend(fontsize=8)

    # Sensor trace, whole range: repeats of the moving average blur the step.
    t, clean, noisy = trace
    ax = axes[1][0]
    raw_points(ax, t, noisy)
    clean_line(ax, t, clean)
    for times, colour in [(1, "tab:purple"), (4, "tab:pink")]:
        ax.plot(t, moving_average(noisy, 31, times), color=colour,
                label=f"moving_average, window 31, times={times}")
    ax.plot(t, savitzky_golay(noisy, 31, polyorder=3), color="tab:green",
            label="savitzky_golay, window 31, polyorder 3")
    ax.axvspan(9.2, 10, color="gold", alpha=0.15)
    ax.set(title="Sensor trace: step at 3.5 s, ramp from 8.5 s", xlabel="time (s)",
           ylabel="temperature (°C)")
    ax.legend(loc="upper left", fontsize=8)

    # Sensor trace, right edge: 'wrap' pulls the end towards the start of the trace.
    ax = axes[1][1]
    edge = t >= 9.2
    raw_points(ax, t[edge], noisy[edge])
    clean_line(ax, t[edge], clean[edge])
    for mode in EDGE_MODES:
        ax.plot(t[edge], moving_average(noisy, 61, edge_mode=mode)[edge],
                color=MODE_COLOURS[mode], label=f"edge_mode='{mode}'")
    ax.set(title="Right edge (shaded), moving_average window 61", xlabel="time (s)")
    ax.legend(fontsize=8)

    # 2-D stack, each row smoothed along axis 1.
    x, clean, noisy = stack
    smoothed = Smooth(noisy, 15, 1, "interp", 1).savitzky_golay()
    limits = dict(vmin=clean.min() - 0.2, vmax=clean.max() + 0.2, aspect="auto",
                  origin="lower", extent=(x[0], x[-1], 0, clean.shape[0]), cmap="viridis")
    images = [fig.add_subplot(bottom[0, j]) for j in range(2)]
    for ax, image, title in [(images[0], noisy, "2-D stack, raw: 40 spectra (rows)"),
                             (images[1], smoothed, "savitzky_golay along axis 1, window 15")]:
        shown = ax.imshow(image, **limits)
        ax.axhline(ROW + 0.5, color="white", linewidth=0.8, linestyle=":")
        ax.set(title=title, xlabel="wavelength (a.u.)", ylabel="time step (row)")
    fig.colorbar(shown, ax=images, shrink=0.9, label="intensity")
    ax = fig.add_subplot(bottom[0, 2])
    raw_points(ax, x, noisy[ROW])
    clean_line(ax, x, clean[ROW])
    ax.plot(x, smoothed[ROW], color="tab:green", label="smoothed along axis 1")
    ax.set(title=f"row {ROW} of the stack (dotted line)", xlabel="wavelength (a.u.)")
    ax.legend(fontsize=8)

    OUTPUT.parent.mkdir(exist_ok=True)
    fig.savefig(OUTPUT, dpi=100)
    plt.close(fig)


def main():
    print(f"tarvo._algos.voduv.signal from {voduv_signal.__file__}")
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, SciPy {scipy.__version__}")

    rng = np.random.default_rng(20240611)
    spectrum, trace, stack = make_spectrum(rng), make_sensor_trace(rng), make_spectra_stack(rng)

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
