// SPDX-License-Identifier: MIT
// Keys that a JSON text repeats inside one object. QJsonDocument keeps one of the values without a
// word, so a file that says two things (two "label"s in one variable, two "retryLimit"s) would be
// read as saying one of them; the project file refuses such a text instead. Look before handing a
// text from outside to QJsonDocument::fromJson: Qt 5's parser loses (leaks) the first value of a
// repeated key when it is an array or an object.
#pragma once

#include <QByteArray>
#include <QString>

namespace host {

struct RepeatedKey {
    QString key;
    // The object that repeats it, as a path: empty for the top level, else like "settings" or
    // "variables[3]".
    QString path;
    // Where the repeat and the first use start: 1-based lines, and columns in characters.
    int line = 0;
    int column = 0;
    int firstLine = 0;
    int firstColumn = 0;
};

// The first key (in the order of the text) that an object of `json` repeats; false when none
// does. Any bytes may be given: for valid JSON the answer is exact, for other text it is what its
// keys would be as far as they can be told (the text is refused either way).
bool findRepeatedKey(const QByteArray& json, RepeatedKey* out);

}  // namespace host
