// Swagger 2.0 documents, converted to OpenAPI 3.0 and loaded like one.
//
//   std::string err;
//   auto doc = Spec3FromFileV2("/specs/petstore-v2.json", &err);  // null on error
//
// What converts:
//   - "host", "basePath" and "schemes" become the servers (one per scheme,
//     "http" when none is given; a document without host gets the base
//     path alone, which matches every host);
//   - "definitions" become the component schemas, and "#/definitions/..."
//     references follow them; "securityDefinitions" become the security
//     schemes, "parameters" and "responses" their components;
//   - query, header and path parameters keep their place, their type
//     fields become a schema and "collectionFormat" a style ("multi":
//     exploded form, "csv": comma-separated);
//   - a "body" parameter becomes a request body for every media type the
//     operation (or the document) "consumes", "application/json" when it
//     names none; "formData" parameters become one object schema for a
//     form body;
//   - a response "schema" becomes the response content for every type the
//     operation or document "produces".
#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "detection/openapi/document.h"

namespace dorrik::openapi {

// Converts the parsed Swagger 2 document. On failure answers false and
// sets `error`.
bool ConvertSwagger2(const boost::json::value& swagger, boost::json::value* out, std::string* error);

// Reads a Swagger 2 file, converts and loads it.
std::shared_ptr<const Document> Spec3FromFileV2(const std::string& path, std::string* error,
                                                const LoadOptions& options = {});

}  // namespace dorrik::openapi
