#!/usr/bin/python3
"""Parses a Prometheus text exposition (standard input, or read over HTTP from
the URL given) with prometheus_client's own parser and prints every sample on
one line:

    <family> <type> <sample name>{<label>=<value>,... sorted} <value>

so that a test can look samples up as plain text. Exits 1 when the text does
not parse."""
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    if len(sys.argv) > 1:
        try:
            with urllib.request.urlopen(sys.argv[1], timeout=10) as reply:
                text = reply.read().decode("utf-8")
        except OSError as error:  # refused, reset, HTTP errors
            print(f"cannot read {sys.argv[1]}: {error}", file=sys.stderr)
            return 1
    else:
        text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and others
        print(f"unparsable exposition: {error}", file=sys.stderr)
        return 1
    for family in families:
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            print(f"{family.name} {family.type} {sample.name}{{{labels}}} {sample.value:g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
