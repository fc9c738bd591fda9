"""kvlab: emulated network paths for kovrin, built from Linux network
namespaces, and the lab's own probes.

The modules are imported by their own names (`kvlab.netlab`,
`kvlab.scenarios`, ...); this package file imports nothing, so that the
small programs the lab runs inside its namespaces (`python3 -m
kvlab.labprobe`, `kvlab.watchgap`) start without the rest of the lab.
"""
