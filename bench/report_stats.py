"""The benchmark report's statistics: quantiles, their standard errors, and
a value that carries its noise."""
import math
import statistics


def pct(values, q):
    """The q-quantile (0..1) by nearest rank; None for no values."""
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    return v[min(len(v) - 1, max(0, math.ceil(q * len(v)) - 1))]


def quantile_se(values, q):
    """Standard error of the q-quantile, from the order statistics one
    standard deviation of the rank away on either side (distribution-free)."""
    v = [x for x in values if x is not None]
    if len(v) < 2:
        return 0.0
    d = math.sqrt(q * (1 - q) / len(v))
    return (pct(v, min(1.0, q + d)) - pct(v, max(0.0, q - d))) / 2


def median_se(values):
    """Standard error of the median (normal approximation) from the MAD."""
    v = [x for x in values if x is not None]
    if len(v) < 2:
        return 0.0
    m = statistics.median(v)
    mad = statistics.median(abs(x - m) for x in v)
    return 1.2533 * 1.4826 * mad / math.sqrt(len(v))


class Value:
    """A figure's value and its noise (standard error), None when unmeasured."""

    def __init__(self, value, noise=0.0):
        self.value, self.noise = value, noise


def of_rounds(values, scale=1.0):
    """The median of per-round (per-repetition) values, with its noise."""
    v = [x * scale for x in values if x is not None and not (isinstance(x, float) and math.isnan(x))]
    if not v:
        return Value(None)
    return Value(statistics.median(v), median_se(v))


def ratio_of(a, b):
    if a.value is None or b.value in (None, 0):
        return Value(None)
    r = a.value / b.value
    rel = math.hypot(a.noise / a.value if a.value else 0, b.noise / b.value)
    return Value(r, abs(r) * rel)


def load_state(steal, other, cores):
    """'busy', 'quiet' or 'normal' for a run's CPUs: the share of time stolen
    by the hypervisor and the cores' worth of work not of the run."""
    # Other work on a third of the run's cores already moves the absolute
    # figures by more than their allowance.
    if steal > 0.03 or other > cores / 3:
        return "busy"
    if steal <= 0.01 and other <= 0.15 * cores + 0.25:
        return "quiet"
    return "normal"
