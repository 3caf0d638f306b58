// SPDX-License-Identifier: MIT
#include "cli/write_option.h"

namespace host {

bool parseWrite(const QString& arg, const Project& project, WriteRequest* out, QString* error) {
    auto fail = [&](const QString& what) {
        if (error) *error = QStringLiteral("--write %1: %2").arg(arg, what);
        return false;
    };
    // A label may hold "=" itself: the longest label that the argument starts with, followed by
    // "=", is the one meant.
    int eq = -1;
    for (int at = arg.indexOf(QLatin1Char('=')); at > 0; at = arg.indexOf(QLatin1Char('='), at + 1))
        if (project.indexOf(arg.left(at)) >= 0) eq = at;
    if (eq < 0) {
        eq = arg.indexOf(QLatin1Char('='));
        if (eq <= 0) return fail(QStringLiteral("expected LABEL=VALUE"));
    }
    const QString label = arg.left(eq);
    const WriteAnswer answer = intakeWrite(project, label, arg.mid(eq + 1));
    // A typed variable's value is named with its label, as its reasons speak of the engineering
    // value.
    const int index = project.indexOf(label);
    const bool typed = index >= 0 && project.variables[index].format.typed();
    if (!answer.ok())
        return fail(answer.aboutValue && typed
                        ? QStringLiteral("\"%1\": %2").arg(label, answer.refusal)
                        : answer.refusal);
    *out = answer.request;
    return true;
}

bool checkWritesFit(const QVector<WriteRequest>& writes, const Project& project, QString* error) {
    int earlier = 0;
    for (const WriteRequest& w : writes) {
        const QString why = fitRefusal(w, project, earlier);
        if (!why.isEmpty()) {
            if (error)
                *error = QStringLiteral(
                             "--write %1: %2. Nothing was sent; write fewer values in "
                             "one run")
                             .arg(project.variables[w.variable].label, why);
            return false;
        }
        earlier += writePieces(w, project);
    }
    return true;
}

}  // namespace host
