"""The message catalogue: sixteen templates with their exact texts and fields."""

import string

import pytest

from support.facts import SCORE_TEXTS_NAMES

# (name, text, number of positional fields), in storing order.
TEMPLATES = [
    ("ERR_EMPTY", "{} should not be empty", 1),
    ("ERR_NO_KEY", "{} not in the dict key", 1),
    (
        "ERR_NOT_SAME_LENGTH",
        "Please provide {} and {} of the same length. "
        "Currently, their lengths are {} and {} respectively.",
        4,
    ),
    ("ERR_SIZE", "Invalid range. Please provide {} in the following range: {}.", 2),
    ("ERR_SUM", "All weights sum up to {}.", 1),
    ("ERR_POSITIVE", "Please provide a positive count: {}.", 1),
    ("ERR_VALUE", "Please provide a value that is greater than {}.", 1),
    ("ERR_SCORE", "{} should be at least {}.", 2),
    ("ERR_CREATE_PATH", "Failed to create the path: {}", 1),
    ("DEBUG_REPORT", "See data leakage report in: {}", 1),
    ("INFO_USER_PROMPT", "User Prompt: {}", 1),
    ("INFO_REFERENCE", "Reference: {}", 1),
    ("INFO_PRED", "Prediction: {}", 1),
    ("INFO_ID", "Id: {}", 1),
    ("INFO_SENTENCE_ID", "Sentence id: {}", 1),
    ("INFO_METRIC_SCORES", "current data leakage scores: {}", 1),
]


def test_the_catalogue_holds_exactly_these_templates(score_texts):
    assert [name for name, _, _ in TEMPLATES] + ["__test__"] == list(SCORE_TEXTS_NAMES)
    public = [name for name in vars(score_texts) if not name.startswith("_")]
    assert public == [name for name, _, _ in TEMPLATES]


@pytest.mark.parametrize("name, text, fields", TEMPLATES, ids=[row[0] for row in TEMPLATES])
def test_template_text_and_fields(score_texts, name, text, fields):
    value = getattr(score_texts, name)
    assert type(value) is str
    assert value == text
    assert value.isascii() and "\n" not in value
    parsed = [field for _, field, _, _ in string.Formatter().parse(value) if field is not None]
    # Empty positional fields only, and no other braces.
    assert parsed == [""] * fields
    assert value.count("{") == value.count("}") == fields
    # Each read gives the one object stored at import.
    assert getattr(score_texts, name) is value is vars(score_texts)[name]


def test_fields_fill_left_to_right(score_texts):
    assert score_texts.ERR_NOT_SAME_LENGTH.format("scores", "weights", 3, 4) == (
        "Please provide scores and weights of the same length. "
        "Currently, their lengths are 3 and 4 respectively."
    )
    assert score_texts.ERR_SIZE.format("k", "[1, 5]") == (
        "Invalid range. Please provide k in the following range: [1, 5]."
    )


def test_no_docstring_and_an_empty_test_map(score_texts):
    assert score_texts.__doc__ is None
    assert type(score_texts.__test__) is dict
    assert score_texts.__test__ == {}
