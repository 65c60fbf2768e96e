"""Data sets and figure panels shared by the demo (examples/demo.py) and the documentation.

The demo draws one large figure from these panels; the guide in docs/ draws each of them on
its own figure while the documentation builds, so both always show what the built module does.
Every data set comes from a fixed seed.
"""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from tarvo._algos.voduv.signal import Smooth, moving_average, savitzky_golay  # noqa: E402

EDGE_MODES = ("mirror", "nearest", "wrap", "interp")
MODE_COLOURS = {"mirror": "tab:blue", "nearest": "tab:orange", "wrap": "tab:red",
                "interp": "tab:green"}
SEED = 20240611
ROW = 20   # the row of the 2-D stack drawn as a curve


# --- data ------------------------------------------------------------------------------------

def gaussian(x, center, height, width):
    return height * np.exp(-0.5 * ((x - center) / width) ** 2)


def make_spectrum(rng):
    """A few Gaussian peaks on a sloping baseline, one of them cut by the left edge."""
    x = np.linspace(0.0, 100.0, 1000)
    clean = 0.10 + 0.002 * x
    for center, height, width in [(3.0, 1.0, 2.5), (30.0, 0.6, 1.5), (52.0, 1.2, 4.0),
                                  (58.0, 0.5, 1.2), (80.0, 0.8, 1.0)]:
        clean += gaussian(x, center, height, width)
    return x, clean, clean + rng.normal(0.0, 0.05, x.size)


def make_sensor_trace(rng):
    """A slow wave, a step when a heater switches on, a ramp at the end."""
    t = np.linspace(0.0, 10.0, 800)
    clean = 20.0 + 0.3 * np.sin(2 * np.pi * t / 7.0)
    clean += np.where(t >= 3.5, 2.0, 0.0)                 # heater on
    clean += np.where(t >= 8.5, 1.5 * (t - 8.5), 0.0)     # ramp up to the end
    return t, clean, clean + rng.normal(0.0, 0.25, t.size)


def make_spectra_stack(rng):
    """One spectrum per time step (rows), a peak drifting across them."""
    x = np.linspace(0.0, 100.0, 400)
    steps = np.arange(40)
    centers = 30.0 + steps[:, None]                      # the peak drifts one unit per step
    clean = 0.2 + gaussian(x[None, :], centers, 0.5 + steps[:, None] / 40.0, 2.0)
    return x, clean, clean + rng.normal(0.0, 0.12, clean.shape)


def demo_data(seed=SEED):
    """(spectrum, trace, stack), each (coordinates, clean, noisy), from one generator."""
    rng = np.random.default_rng(seed)
    return make_spectrum(rng), make_sensor_trace(rng), make_spectra_stack(rng)


# --- panels ----------------------------------------------------------------------------------

def raw_points(ax, x, y):
    ax.plot(x, y, ".", color="0.6", markersize=2.5, label="raw (noisy)")


def clean_line(ax, x, y):
    ax.plot(x, y, "--", color="black", linewidth=1.4, label="clean")


def plot_filters(ax, spectrum, window=21, shade=(0, 6)):
    """The whole spectrum: Savitzky-Golay against moving averages of one window."""
    x, clean, noisy = spectrum
    raw_points(ax, x, noisy)
    clean_line(ax, x, clean)
    ax.plot(x, savitzky_golay(noisy, window), color="tab:green",
            label=f"savitzky_golay, window {window}")
    ax.plot(x, moving_average(noisy, window), color="tab:purple",
            label=f"moving_average, window {window}")
    ax.plot(x, moving_average(noisy, window, times=4), color="tab:pink",
            label=f"moving_average, window {window}, times=4")
    ax.set(title="Spectrum: moving average flattens narrow peaks, Savitzky-Golay keeps them",
           xlabel="wavelength (a.u.)", ylabel="intensity")
    if shade:
        ax.axvspan(*shade, color="gold", alpha=0.15)
    ax.legend(loc="upper right", fontsize=9)


def plot_edge_modes(ax, data, region, smooth, title, xlabel):
    """The four edge modes of `smooth(noisy, mode)` over the samples where `region` holds."""
    x, clean, noisy = data
    raw_points(ax, x[region], noisy[region])
    clean_line(ax, x[region], clean[region])
    for mode in EDGE_MODES:
        ax.plot(x[region], smooth(noisy, mode)[region], color=MODE_COLOURS[mode],
                label=f"edge_mode='{mode}'")
    ax.set(title=title, xlabel=xlabel)
    ax.legend(fontsize=9)


def plot_spectrum_left_edge(ax, spectrum, window=41):
    plot_edge_modes(ax, spectrum, spectrum[0] <= 6,
                    lambda y, mode: savitzky_golay(y, window, edge_mode=mode),
                    f"Left edge (shaded), savitzky_golay window {window}",
                    "wavelength (a.u.)")


def plot_trace_right_edge(ax, trace, window=61):
    plot_edge_modes(ax, trace, trace[0] >= 9.2,
                    lambda y, mode: moving_average(y, window, edge_mode=mode),
                    f"Right edge (shaded), moving_average window {window}", "time (s)")


def plot_trace_repeats(ax, trace, window=31, repeats=(1, 4)):
    """The sensor trace: repeated moving averages blur the step, Savitzky-Golay for scale."""
    t, clean, noisy = trace
    raw_points(ax, t, noisy)
    clean_line(ax, t, clean)
    for times, colour in zip(repeats, ["tab:purple", "tab:pink", "tab:brown", "tab:olive"]):
        ax.plot(t, moving_average(noisy, window, times), color=colour,
                label=f"moving_average, window {window}, times={times}")
    ax.plot(t, savitzky_golay(noisy, window, polyorder=3), color="tab:green",
            label=f"savitzky_golay, window {window}, polyorder 3")
    ax.axvspan(9.2, 10, color="gold", alpha=0.15)
    ax.set(title="Sensor trace: step at 3.5 s, ramp from 8.5 s", xlabel="time (s)",
           ylabel="temperature (°C)")
    ax.legend(loc="upper left", fontsize=9)


def plot_peak_repeats(ax, spectrum, window=21, repeats=(1, 2, 4, 8), around=(24, 36)):
    """One narrow peak of the spectrum under moving averages repeated `repeats` times."""
    x, clean, noisy = spectrum
    region = (x >= around[0]) & (x <= around[1])
    raw_points(ax, x[region], noisy[region])
    clean_line(ax, x[region], clean[region])
    colours = plt.get_cmap("plasma")(np.linspace(0.0, 0.8, len(repeats)))
    for times, colour in zip(repeats, colours):
        smoothed = moving_average(noisy, window, times)[region]
        ax.plot(x[region], smoothed, color=colour,
                label=f"times={times}: peak {smoothed.max():.2f}")
    ax.set(title=f"moving_average, window {window}, repeated", xlabel="wavelength (a.u.)",
           ylabel="intensity")
    ax.legend(fontsize=9)


def plot_images(axes, stack, images, colorbar_of=None):
    """`images` ((array, title) pairs) of the 2-D stack on `axes`, on one colour scale."""
    x, clean, _ = stack
    limits = dict(vmin=clean.min() - 0.2, vmax=clean.max() + 0.2, aspect="auto",
                  origin="lower", extent=(x[0], x[-1], 0, clean.shape[0]), cmap="viridis")
    for ax, (image, title) in zip(axes, images):
        shown = ax.imshow(image, **limits)
        ax.axhline(ROW + 0.5, color="white", linewidth=0.8, linestyle=":")
        ax.set(title=title, xlabel="wavelength (a.u.)", ylabel="time step (row)")
    if colorbar_of is not None:
        colorbar_of.colorbar(shown, ax=list(axes), shrink=0.9, label="intensity")


def plot_row(ax, stack, smoothed, label="smoothed along axis 1"):
    x, clean, noisy = stack
    raw_points(ax, x, noisy[ROW])
    clean_line(ax, x, clean[ROW])
    ax.plot(x, smoothed[ROW], color="tab:green", label=label)
    ax.set(title=f"row {ROW} of the stack (dotted line)", xlabel="wavelength (a.u.)")
    ax.legend(fontsize=9)


def smooth_stack(stack, window=15, axis=1):
    return Smooth(stack[2], window, 1, "interp", axis).savitzky_golay()


# --- figures of the guide --------------------------------------------------------------------

def _figure(rows=1, cols=1, size=(10, 4.2)):
    fig, axes = plt.subplots(rows, cols, figsize=size, layout="constrained", squeeze=False)
    return fig, axes.ravel()


def figure_filters():
    fig, (ax,) = _figure(size=(10, 4.5))
    plot_filters(ax, demo_data()[0], shade=None)
    return fig


def _spectrum_and_trace(spectrum_panel, trace_panel, size):
    spectrum, trace, _ = demo_data()
    fig, axes = _figure(1, 2, size=size)
    spectrum_panel(axes[0], spectrum)
    trace_panel(axes[1], trace)
    return fig


def figure_edge_modes():
    return _spectrum_and_trace(plot_spectrum_left_edge, plot_trace_right_edge, (11, 4.2))


def figure_repeats():
    return _spectrum_and_trace(plot_peak_repeats, plot_trace_repeats, (12, 4.5))


def figure_window_clipping():
    """Windows at and beyond a short signal's length give the same single fit over all of it."""
    rng = np.random.default_rng(SEED)
    x = np.arange(15.0)
    clean = 0.05 * (x - 7.0) ** 2
    noisy = clean + rng.normal(0.0, 0.4, x.size)
    fig, (ax,) = _figure(size=(8, 3.8))
    ax.plot(x, noisy, "o", color="0.5", markersize=4, label="raw (noisy)")
    for window, style in [(5, "-"), (15, "-"), (101, ":")]:
        ax.plot(x, savitzky_golay(noisy, window), style, linewidth=2.2 if window == 101 else 1.5,
                label=f"savitzky_golay, window_size={window}")
    ax.set(title="15 samples: a window of 101 is clipped to 15", xlabel="sample")
    ax.legend(fontsize=9)
    return fig


def figure_axes():
    _, _, stack = demo_data()
    fig, axes = _figure(1, 3, size=(13, 4.0))
    plot_images(axes, stack, [(stack[2], "raw: 40 spectra (rows)"),
                              (smooth_stack(stack, axis=1), "axis=1: along each row"),
                              (smooth_stack(stack, axis=0), "axis=0: along each column")],
                colorbar_of=fig)
    return fig
