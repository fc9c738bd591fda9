"""The checks of kovrin-plot's inputs: a bad document is refused with what
is wrong where, one line."""

import pytest

R = '{"schema":"kovrin-report","destination":"10.0.2.1","hops":%s}'
S = '{"schema":"kovrin-survey","destination":"10.0.2.1","survey":{"trains":1,"worked":1,"chokes":%s},"trains":%s}'
A = '{"schema":"kovrin-survey","destination":"10.0.2.1","survey":{"trains":1,"worked":1,"chokes":[],%s},"trains":[]}'


@pytest.mark.parametrize("document, message", [
    ("[" * 100000, "nested too deep"),
    (R % "[5]", "hops[0] is not an object: 5"),
    (R % '[{"gap_us":"inf"}]', 'hops[0].gap_us is not a 32-bit whole number: "inf"'),
    (R % '[{"gap_us":Infinity}]', "Infinity is not a JSON number"),
    (R % '[{"gap_us":NaN}]', "NaN is not a JSON number"),
    (R % '[{"gap_us":1e999}]', "hops[0].gap_us is not a 32-bit whole number: Infinity"),
    # Too large for a float: compared as the integer it is.
    (R % '[{"gap_us":123456789012345678901234567890}]', "hops[0].gap_us is not a 32-bit whole number: 1234"),
    (R % '[{"gap_us":5},{"hop":1}]', "hops[1].gap_us is missing"),
    (R % '{"0":{"gap_us":5}}', "hops is not an array: an object"),
    (R % '[{"gap_us":5,"rate_estimate_mbit":0}]', "hops[0].rate_estimate_mbit is not a positive finite number: 0"),
    (R % '[{"gap_us":5,"detection":{"cleaned_gap_us":5,"rank":"1"}}]', "hops[0].detection.rank is not a whole number"),
    (R % '[{"gap_us":5,"detection":{"cleaned_gap_us":5,"rank":1}}]', "hops[0].hop is missing"),
    ('{"schema":"kovrin-report","hops":[]}', "destination is missing"),
    ('{"schema":"kovrin-report","destination":"\\udcff","hops":[]}', "destination is not valid text"),
    (S % ("[]", "{}"), "trains is not an array: an object"),
    (S % ("[]", "[3]"), "trains[0] is not an object: 3"),
    (S % ("[]", '[{"failure":null}]'), "trains[0].report is missing"),
    (S % ("[]", '[{"failure":null,"report":{"hops":[{"gap_us":"5"}]}}]'),
     'trains[0].report.hops[0].gap_us is not a 32-bit whole number: "5"'),
    (S % ('[{"rank":1,"hop":0,"detection_rate":null}]', "[]"),
     "survey.chokes[0].detection_rate is not a finite number: null"),
    ("[]", "not a kovrin report or survey: an array"),
    ("", "empty"),
    ("gap_us", "not a --json document"),
    ('{"schema":', "not JSON: Expecting value"),
    (A % '"bottleneck":{"median_rate_estimate_mbit":9}', "survey.bottleneck.hop is missing"),
    (A % '"bottleneck":{"hop":4,"median_rate_estimate_mbit":0}',
     "survey.bottleneck.median_rate_estimate_mbit is not a positive finite number: 0"),
    (A % '"edge":4', "survey.edge is not an object: 4"),
    (A % '"edge":{"hop":0,"own_link":1,"median_rate_estimate_mbit":9}', "survey.edge.own_link is not true or false: 1"),
    (A % '"analyses_agree":"yes"', 'survey.analyses_agree is neither true, false nor null: "yes"'),
    (A % '"hops":[{"router":null,"gap_q1_us":"a","gap_q3_us":1}]',
     'survey.hops[0].gap_q1_us is not a finite number: "a"'),
])
def test_bad_document(package, document, message):
    from kovrin_plot.inputs import BadDocument, load
    from kovrin_plot.survey import Picture
    with pytest.raises(BadDocument) as refused:
        Picture(load(document))
    assert message in str(refused.value) and "\n" not in str(refused.value)
