"""kovrin-plot: the pictures of kovrin's reports, surveys and merged
campaigns, and of the exporter's time series (plot-series).

Modules: inputs (reading and checking the documents), labels (the texts and
the logarithmic axes both pictures write), survey (a report or survey, per
hop), campaign (a merged campaign's table), series (the exporter's time
series) and cli (kovrin-plot's command line).
"""
