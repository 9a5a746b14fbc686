"""Show both native modules at work: fill a few message templates and resolve IAM endpoints."""

import re

from velmora_metrics_plugin.common.utils import realm_lookup
from velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage import score_texts


def show_templates() -> None:
    print("Message templates:")
    print("  " + score_texts.ERR_EMPTY.format("references"))
    print("  " + score_texts.ERR_NOT_SAME_LENGTH.format("predictions", "references", 3, 4))
    print("  " + score_texts.ERR_SIZE.format("threshold", "[0, 1]"))
    print("  " + score_texts.INFO_METRIC_SCORES.format([0.12, 0.0, 0.87]))
    print()


def show_tables() -> None:
    print("IAM_URLS:")
    for key, url in realm_lookup.IAM_URLS.items():
        print(f"  {key:<5} {url}")
    print("QUORVEX_URL_PATTERNS:")
    for pattern, key in realm_lookup.QUORVEX_URL_PATTERNS.items():
        print(f"  {pattern:<40} {key}")
    print()


def example_urls() -> list[str]:
    # One tenant URL per pattern: the pattern is an escaped-dot host suffix.
    urls = [
        "https://tenant" + re.sub(r"\\", "", pattern)
        for pattern in realm_lookup.QUORVEX_URL_PATTERNS
    ]
    urls.append("https://tenant.kpz.example.com/console")
    urls.append("https://tenant.unknown.example.org")
    return urls


def show_resolution() -> None:
    print("get_iam_url(qx_url=url):")
    for url in example_urls():
        print(f"  {url} -> {realm_lookup.get_iam_url(qx_url=url)}")
    print("get_iam_url(environment=name):")
    for name in ("dev", "QA", "Production", "staging", "unknown"):
        print(f"  {name!r} -> {realm_lookup.get_iam_url(environment=name)}")


def main() -> None:
    show_templates()
    show_tables()
    show_resolution()


if __name__ == "__main__":
    main()
