"""kovrin-merge: joins the campaigns of many vantage hosts into one file.

    kovrin-merge [-o OUT] [--complete] [--targets [VANTAGE=]FILE]... [--vantages NAMES]...
                 [--split] [--summary | --summary-json] [--summary-plot PICTURE]
                 [--as-table FILE]... [VANTAGE=]FILE...

Each FILE is the JSON Lines output of one host's campaign (`kovrin --trains
N --targets ...`, schema kovrin-campaign), read whole, resumes and all.  Its
vantage point is the VANTAGE= before it, or else a line's own `vantage`
member (a file this program wrote), or else the file's name without its
directory and its .jsonl or .json ending; when two files would get the same
name so (hostA/campaign.jsonl, hostB/campaign.jsonl), each gets the name of
its folder instead, and when those clash too the merge is refused (exit 2).
Lines end at a newline (a carriage return before it is dropped); a line
that is not UTF-8 is passed over.  The output (OUT, or standard
output) has one line per vantage point and destination (its `target`):
the campaign line with `"vantage":NAME` put first, its other members as
written.  Of the lines of one destination it keeps the last complete one;
a destination without any keeps its last line, incomplete.  Lines are
ordered by vantage name, then by the destinations' first appearance.

On standard error every line that is not kept is named by file and line
number: one that does not parse or is no campaign line, one that is
incomplete (with the complete line that replaces it, if any), a complete
line that another complete one of the same destination follows.  With
--targets, every vantage point (or the one named) is expected to have a
line for every destination of FILE (kovrin's targets format: one a line,
blanks and everything from a # on passed over); one without is named.
With --vantages (names separated by commas or blanks, e.g. an inventory
group's hosts) every vantage point named is expected to have a line, and
is among those that --targets checks: a host whose file is empty or
missing is named.  With --split the destinations were shared out among the
vantage points (the Ansible role's split mode): a --targets FILE without
VANTAGE= then expects each destination at one vantage point at least, and
for --complete a destination needs one complete line at any vantage point.
A summary line ends the report.

--summary writes, instead of the merged lines (which then go to -o OUT
alone), where the bottlenecks lie: tables of all paths together (a path is
a vantage point and a destination) and of each vantage point.
--summary-json writes the same as one JSON document
(schema/kovrin-merge-summary.schema.json, with every path's verdict);
--summary-plot PICTURE (.png or .svg, with matplotlib) draws it.  A path's
verdict is the first that holds of: left out (an incomplete line, a line
with an error, no train worked, a target of --targets without a line);
own_link (the edge analysis names the host's own link, hop 0, which the
method cannot see, whatever the method names); bottleneck (the method's,
not within the noise); within_noise; no_choke.  The first two place the
bottleneck at a hop k (kovrin's number, TTL k + 1: the link into hop k's
router), on a path of N hops (the survey's table: the routers before the
destination).  Its place is the first of: the host's own link (k = 0), the
first links (k = 1), the last links (k >= N - 2), the middle; its share of
the path is k / N in quarters.  The AS of hop k is set against the AS of
hop k - 1, or for hop 0 of the vantage host (kovrin's -i address, else the
vantage name when it is an address): inside one AS when they have an AS
number in common, between two when both have AS numbers and none in
common, else unknown.  The ASes come from --as-table, else from the lines'
own hops (kovrin --as-table: "as" and "asns"), else none.  The rate
estimates' quantiles (min, 10 %, median, 90 %, max) are linear between
the nearest values.

--as-table FILE (more than once: the tables add up) is a prefix-to-AS
table, a prefix a line, `PREFIX LENGTH ORIGIN` or `PREFIX/LENGTH ORIGIN`,
an ORIGIN 64500, 64500_64501 (several origins) or {64500,64501} (an AS
set), blank lines and everything from a # on passed over; gzip or bzip2
compressed too; or an MRT dump (a RIB or updates), read with Debian's
bgpdump, the last AS of each entry's path its prefix's origin.  A router's
AS is the origin of the longest prefix that holds its address, written
"AS" + ORIGIN in one form (its single ASes ascending, then its sets; a
prefix given again with another origin has both); an address no prefix holds is named by its range (private,
shared, documentation, loopback, link-local, unique-local, benchmarking,
multicast, reserved), else "unknown".  Bad lines are counted and the
first five named on standard error; a table without a usable prefix is an
error.

Exit status: 0 merged; 3 with --complete, merged but something is missing
(a line that could not be read, a destination without a complete line, a
target of --targets without a line, a vantage point of --vantages without
a line); 1 an input or a table cannot be read, a table has no usable
prefix, the output or the picture cannot be written, or the summary's
picture lacks matplotlib or an MRT dump bgpdump; 2 wrong command line, or
two files that no name tells apart.

The package: records (a campaign line as read), lines (reading the files
and merging their lines), as_table (the prefix-to-AS table), tally and
summary (each path's verdict and the counts, as text and JSON), picture
(the summary drawn), cli (the command line, run by merge/kovrin-merge).
"""
