// Validates an OpenAPI document (the first argument) against the OpenAPI schema of its version.
const SwaggerParser = require("@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[2])
  .then((api) => console.log(`${api.info.title} ${api.info.version}: valid OpenAPI ${api.openapi}`))
  .catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
