"""The picture of a merged campaign (kovrin-merge: campaign lines with a
`vantage` member): destinations against vantage points, each cell coloured
by the rate estimate of the survey's bottleneck, with its hop; hatched where
the survey named no bottleneck or the line is incomplete, outlined where the
edge analysis names another hop than the bottleneck."""

import textwrap
from typing import Any

from .inputs import Json, a_figure, an_object, member, text, whole
from .labels import Figure, axis_number, mbit, save

Cell = dict[str, Any]  # state (rate, norate, none, incomplete, absent), hop, rate, edge, error
Axes = Any  # matplotlib's

# Sizes in inches: a cell, the colour bar's room on the right, the title's
# above and the axis name's and the key's below.
CELL_WIDTH, CELL_HEIGHT = 1.5, 0.62
RIGHT, TOP, BOTTOM = 1.5, 0.7, 1.05


def cell(d: dict[str, Json], path: str) -> Cell:
    """What one line shows: its state (rate, none, incomplete), the
    bottleneck's hop and rate estimate, the edge analysis' hop when the
    two disagree, and the line's error."""
    error = d.get("error") if isinstance(d.get("error"), str) else None
    if d.get("complete") is not True:
        return {"state": "incomplete", "error": error}
    doc = d.get("survey")
    summary = doc.get("survey") if isinstance(doc, dict) else None
    if not isinstance(summary, dict):
        return {"state": "none", "error": error or "no survey"}
    b = summary.get("bottleneck")
    edge = summary.get("edge") if isinstance(summary.get("edge"), dict) else None
    out: Cell = {"state": "none", "error": error, "edge": None}
    if summary.get("analyses_agree") is False and edge is not None:
        out["edge"] = whole(*member(edge, "hop", f"{path}.survey.survey.edge"), 0)
    elif summary.get("analyses_agree") is False:
        out["edge"] = "none"
    if isinstance(b, dict):
        where = f"{path}.survey.survey.bottleneck"
        out["hop"] = whole(*member(b, "hop", where), 0)
        rate = a_figure(b.get("median_rate_estimate_mbit"))
        if rate:
            out.update(state="rate", rate=float(rate))
        else:
            out.update(state="norate")
    return out


class CampaignPicture:
    """The vantage points (sorted), the destinations (in the order of the
    lines) and what each line shows."""

    def __init__(self, lines: list[Json]):
        self.vantages: list[str] = []
        self.targets: list[str] = []
        self.cells: dict[tuple[str, str], Cell] = {}
        for n, line in enumerate(lines, 1):
            path = f"line {n}"
            d = an_object(line, path)
            vantage = text(*member(d, "vantage", path))
            target = text(*member(d, "target", path))
            if vantage not in self.vantages:
                self.vantages.append(vantage)
            if target not in self.targets:
                self.targets.append(target)
            self.cells[(vantage, target)] = cell(d, path)
        self.vantages.sort()

    def figure(self, title: str | None) -> Figure:
        return draw_figure(self, title)

    def draw(self, out: str, title: str | None) -> None:
        save(self.figure(title), out)


def draw_figure(p: CampaignPicture, title: str | None) -> Figure:
    """The table, its colour bar, the key below and the title above."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "kovrin"
    matplotlib.rcParams["hatch.linewidth"] = 0.6
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure as MplFigure

    cols, rows = len(p.vantages), len(p.targets)
    # The destinations' names on the left.
    left = 0.5 + 0.075 * max(len(t) for t in p.targets)
    width, height = left + cols * CELL_WIDTH + RIGHT, TOP + rows * CELL_HEIGHT + BOTTOM
    fig = MplFigure(figsize=(width, height), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([left / width, BOTTOM / height, cols * CELL_WIDTH / width, rows * CELL_HEIGHT / height])
    cax = fig.add_axes([(left + cols * CELL_WIDTH + 0.25) / width, BOTTOM / height, 0.18 / width,
                        rows * CELL_HEIGHT / height])
    rates = [c["rate"] for c in p.cells.values() if c["state"] == "rate"]
    low, high = (min(rates), max(rates)) if rates else (1.0, 10.0)
    if high <= low * 1.5:
        low, high = low / 1.25, high * 1.25
    norm = LogNorm(vmin=low, vmax=high)
    from matplotlib import cm
    cmap = matplotlib.colormaps["viridis"] if hasattr(matplotlib, "colormaps") else cm.get_cmap("viridis")
    cells(p, ax, norm, cmap)
    table_axes(p, ax)
    colour_bar(fig, cax, norm, cmap)
    key_and_title(p, fig, title, width, height)
    return fig


def cells(p: CampaignPicture, ax: Axes, norm: Any, cmap: Any) -> None:
    """Each cell: its colour or hatching, its text, its outline where the
    edge analysis names another hop; the white grid on top."""
    from matplotlib.patches import Rectangle
    cols, rows = len(p.vantages), len(p.targets)
    for r, target in enumerate(p.targets):
        for c, vantage in enumerate(p.vantages):
            got = p.cells.get((vantage, target), {"state": "absent", "error": None})
            state = got["state"]
            face: Any = "white"
            hatch, lines = None, []
            if state == "rate":
                face = cmap(norm(got["rate"]))
                lines = [f"hop {got['hop']:02d}", mbit(got["rate"])]
            elif state == "norate":
                face, hatch = "#dddddd", "//"
                lines = [f"hop {got['hop']:02d}", "no rate"]
            elif state == "none":
                face, hatch = "#dddddd", "//"
                lines = textwrap.wrap(got["error"] or "no bottleneck", 20)[:3]
            elif state == "incomplete":
                hatch = "xx"
                lines = ["incomplete"]
            else:
                hatch = "xx"
                lines = ["no line"]
            # The edge colour is the hatch's; the white grid is drawn on top.
            ax.add_patch(Rectangle((c, r), 1, 1, facecolor=face, edgecolor="#aaaaaa", linewidth=0, hatch=hatch))
            if got.get("edge") is not None:
                ax.add_patch(Rectangle((c + 0.04, r + 0.06), 0.92, 0.88, fill=False, edgecolor="#d62728",
                                       linewidth=2.5))
                edge = got["edge"]
                lines.append("edge: none" if edge == "none" else f"edge: hop {edge:02d}")
            dark = state == "rate" and sum(face[:3]) / 3 < 0.45
            ax.text(c + 0.5, r + 0.5, "\n".join(lines)[:60], ha="center", va="center", fontsize=8,
                    color="white" if dark else "black", parse_math=False)
    for c in range(cols + 1):
        ax.axvline(c, color="white", linewidth=3)
    for r in range(rows + 1):
        ax.axhline(r, color="white", linewidth=3)


def table_axes(p: CampaignPicture, ax: Axes) -> None:
    """The vantage points along the bottom (slanted when there are many),
    the destinations down the left, no frame."""
    cols, rows = len(p.vantages), len(p.targets)
    ax.set_xlim(0, cols)
    ax.set_ylim(rows, 0)
    ax.set_xticks([c + 0.5 for c in range(cols)])
    ax.set_xticklabels(p.vantages, rotation=30 if cols > 4 else 0, ha="right" if cols > 4 else "center",
                       parse_math=False)
    ax.set_yticks([r + 0.5 for r in range(rows)])
    ax.set_yticklabels(p.targets, parse_math=False)
    ax.tick_params(length=0)
    ax.set_xlabel("vantage point")
    ax.set_ylabel("destination")
    for side in ax.spines.values():
        side.set_visible(False)


def colour_bar(fig: Figure, cax: Axes, norm: Any, cmap: Any) -> None:
    """The colours' rate estimates, on the right, written as plain numbers."""
    from matplotlib import cm, ticker
    bar = fig.colorbar(cm.ScalarMappable(norm=norm, cmap=cmap), cax=cax)
    bar.set_label("bottleneck rate estimate, Mbit/s")
    bar.ax.yaxis.set_major_formatter(ticker.FuncFormatter(axis_number))
    bar.ax.yaxis.set_minor_formatter(ticker.FuncFormatter(axis_number))


def key_and_title(p: CampaignPicture, fig: Figure, title: str | None, width: float, height: float) -> None:
    """The key of the hatchings and the outline below; the title above,
    by default how many lines are complete."""
    from matplotlib.patches import Patch
    cols, rows = len(p.vantages), len(p.targets)
    key = [Patch(facecolor="#dddddd", hatch="//", edgecolor="#888888", label="no bottleneck named"),
           Patch(facecolor="white", hatch="xx", edgecolor="#888888", label="incomplete or no line"),
           Patch(facecolor="white", edgecolor="#d62728", linewidth=2.5,
                 label="edge analysis names another hop")]
    fig.legend(handles=key, loc="lower center", ncol=3 if width > 7 else 1, fontsize=8, frameon=False)
    done = sum(1 for c in p.cells.values() if c["state"] not in ("incomplete", "absent"))
    fig.suptitle(title if title is not None else
                 f"kovrin campaign: {rows} destinations from {cols} vantage points, "
                 f"{done} of {rows * cols} complete", fontsize=11, parse_math=False,
                 y=1 - 0.25 / height, va="top")
