"""Logs and saved states that tests build by hand, and changes made to them."""

from torvane import StreamLog

TINY = dict(hll_precision=4, cms_width=1, cms_depth=1)
DELETE = object()
GAMMA = 1.01 / 0.99


def representative(index, gamma=GAMMA):
    """The value a bin of the default accuracy answers for."""
    return (2 / (gamma + 1)) * gamma**index


def full_positive_store(backend):
    """A log whose 1024 positive bins are 0 to 1023."""
    log = backend()
    log.add_batch(representative(i) for i in range(1024))
    return log


def saved(zeros=0, positive=None, negative=None, events=0, extremes=(0.0, 5.0)):
    """A consistent state of a tiny StreamLog with the given counters."""
    positive = positive or {}
    negative = negative or {}
    count = zeros + sum(positive.values()) + sum(negative.values())
    state = StreamLog(**TINY).to_dict()
    state["latency"].update(
        zero_count=zeros,
        count=count,
        positive=positive,
        negative=negative,
        min=extremes[0] if count else None,
        max=extremes[1] if count else None,
    )
    state["events"].update(total=events, table=[[events]])
    state["total"] = count + events
    return state


def changed(state, *changes):
    """`state` with each (path, value) change made: set, computed from the old value
    when value is callable, or removed when it is DELETE."""
    for path, value in changes:
        *parents, last = path
        target = state
        for key in parents:
            target = target[key]
        if value is DELETE:
            del target[last]
        else:
            target[last] = value(target[last]) if callable(value) else value
    return state
