// The body step of the late fill: the kind of each half's body
// (`ContentType`), its validator (`ValidateContent`) and, for forms,
// multipart forms and XML, its JSON rendering (`TransformedBody`).
//
// A body without a Content-Type, or whose Content-Type the application
// distrusts (its recheck pattern matches), is sniffed: JSON, then XML, then
// a form; a body that is none of them is emptied. Only the canonical header
// map gets a sniffed Content-Type. The kind is then chosen by the first row
// whose case-sensitive substring the Content-Type holds: "json",
// "application/x-www-form-urlencoded", "xml", "multipart/form-data".
//
// Later modules read what is set here and never classify bodies again.
#pragma once

#include "record/normalized_msg_info.h"

namespace dorrik {

// Request sniffing, then the request body by its Content-Type (GraphQL
// requests excepted).
void PopulateRequestContent(NormalizedMsgInfo& rec);

// The "X-Qz-Content-Type" override, response sniffing, then the response
// body by its type.
void PopulateResponseContent(NormalizedMsgInfo& rec);

}  // namespace dorrik
