// The answers of docs/openapi.yaml: for a method, a path and a status, the schema the body must
// match, and a check of one answer against it. Used by check_answers.js (the answers the REST
// tests and the documentation checks received) and schema_driven.js (generated requests).
//
// The rules: a path that matches no documented path is not the API's (the console's files);
// a documented path without the method is answered by components.responses.MethodNotAllowed;
// otherwise the status must be one of the operation's responses (or its "default"), an answer
// documented without content must have no body, and one with content must have one of its
// media types and, for JSON, a body that matches the schema. Responses may be "$ref"s to
// components.responses, so an answer every route shares is written once.
"use strict";

const fs = require("fs");
const yaml = require("js-yaml");
const Ajv2020 = require("ajv/dist/2020");
const addFormats = require("ajv-formats");

const METHODS = ["get", "put", "post", "delete", "patch", "head", "options"];
const DOC_ID = "movrit-openapi";

function pointer(parts) {
  return "#/" + parts.map((p) => String(p).replace(/~/g, "~0").replace(/\//g, "~1")).join("/");
}

class OpenAPIDocument {
  constructor(file) {
    this.file = file;
    this.doc = yaml.load(fs.readFileSync(file, "utf8"));
    // The document is one schema resource, so "#/components/schemas/..." resolves inside it;
    // the OpenAPI members around the schemas are keywords Ajv ignores.
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addSchema({ ...this.doc, $id: DOC_ID });
    this.validators = new Map();
    this.templates = Object.keys(this.doc.paths || {}).map((template) => {
      const names = [];
      const source = template.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{(\w+)\}/g, (_, n) => {
        names.push(n);
        return "([^/]+)";
      });
      return { template, names, regex: new RegExp("^" + source + "$") };
    });
    // Literal paths win over templated ones, as in the router.
    this.templates.sort((a, b) => a.names.length - b.names.length || a.template.localeCompare(b.template));
  }

  // {template, params} of the documented path that path is, or null.
  match(path) {
    for (const t of this.templates) {
      const m = t.regex.exec(path);
      if (m) {
        const params = {};
        t.names.forEach((n, i) => (params[n] = decoded(m[i + 1])));
        return { template: t.template, params };
      }
    }
    return null;
  }

  // [method, template, operation] of every operation, in document order.
  operations() {
    const out = [];
    for (const [template, item] of Object.entries(this.doc.paths || {})) {
      for (const method of METHODS) if (item[method]) out.push([method.toUpperCase(), template, item[method]]);
    }
    return out;
  }

  resolve(node, where) {
    const seen = new Set();
    while (node && typeof node.$ref === "string") {
      if (seen.has(node.$ref)) throw new Error(`${where}: $ref loop at ${node.$ref}`);
      seen.add(node.$ref);
      const parts = node.$ref.replace(/^#\//, "").split("/").map((p) => p.replace(/~1/g, "/").replace(/~0/g, "~"));
      node = parts.reduce((n, p) => (n === undefined ? undefined : n[p]), this.doc);
      if (node === undefined) throw new Error(`${where}: no ${parts.join("/")} in the document`);
    }
    return node;
  }

  // The response object and the JSON pointer of its place: [response, parts] or [null, why].
  response(method, template, status) {
    const item = this.doc.paths[template];
    const op = item[method.toLowerCase()];
    if (!op) {
      const parts = ["components", "responses", "MethodNotAllowed"];
      const r = this.doc.components && this.doc.components.responses && this.doc.components.responses.MethodNotAllowed;
      if (status !== 405 || !r) return [null, `${method} ${template} is no operation and the answer is not the documented 405`];
      return [this.resolve(r, parts.join("/")), parts];
    }
    const responses = op.responses || {};
    let key = String(status);
    if (!(key in responses)) key = `${String(status)[0]}XX` in responses ? `${String(status)[0]}XX` : "default";
    if (!(key in responses)) return [null, `${method} ${template}: status ${status} is not documented`];
    let r = responses[key];
    let parts = ["paths", template, method.toLowerCase(), "responses", key];
    if (r.$ref) parts = r.$ref.replace(/^#\//, "").split("/").map((p) => p.replace(/~1/g, "/").replace(/~0/g, "~"));
    return [this.resolve(r, parts.join("/")), parts];
  }

  // The validator of an operation's JSON request body, or null when it takes none.
  requestValidator(method, template) {
    const op = this.doc.paths[template][method.toLowerCase()];
    const body = op && op.requestBody && op.requestBody.content && op.requestBody.content["application/json"];
    if (!body || !body.schema) return null;
    return this.validator(["paths", template, method.toLowerCase(), "requestBody"], "application/json");
  }

  validator(parts, media) {
    const ref = DOC_ID + pointer([...parts, "content", media, "schema"]);
    if (!this.validators.has(ref)) this.validators.set(ref, this.ajv.compile({ $ref: ref }));
    return this.validators.get(ref);
  }

  // The findings (texts) of one answer; null when the path is not the API's.
  check({ method, path, status, contentType, body }) {
    const m = this.match(path);
    if (!m) return null;
    const [response, parts] = this.response(method, m.template, status);
    if (!response) return [parts.replace(m.template, path)];
    const where = `${method} ${path} answered ${status}`;
    const content = response.content;
    if (!content || Object.keys(content).length === 0) {
      return body === "" || body === undefined ? [] : [`${where} with a body, documented without one: ${short(body)}`];
    }
    const media = (contentType || "").split(";")[0].trim().toLowerCase();
    if (!(media in content)) {
      return [`${where} as ${JSON.stringify(contentType)}, documented as ${Object.keys(content).join(", ")}`];
    }
    if (!content[media].schema) return [];
    let value = body;
    if (media === "application/json" || media.endsWith("+json")) {
      try {
        value = JSON.parse(body);
      } catch (e) {
        return [`${where}: the body is not JSON: ${short(body)}`];
      }
    }
    const validate = this.validator(parts, media);
    if (validate(value)) return [];
    return [`${where}: the body ${short(body)} does not match ${pointer(parts)}: ` +
      validate.errors.map((e) => `${e.instancePath || "(body)"} ${e.message}`).join("; ")];
  }
}

// A path value decoded; one with a malformed escape (which the service refuses) as it came.
function decoded(value) {
  try {
    return decodeURIComponent(value);
  } catch (e) {
    return value;
  }
}

function short(text) {
  const s = (typeof text === "string" ? text : JSON.stringify(text)).trim();
  return s.length > 300 ? s.slice(0, 300) + "..." : s;
}

module.exports = { OpenAPIDocument, short };
