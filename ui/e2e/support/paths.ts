import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';

// Where the tests leave what they make (screenshots, failure traces): the build folder under
// CTest, a temporary folder otherwise.
export function artefacts(...parts: string[]): string {
  const root = process.env.MOVRIT_UI_ARTEFACTS ?? path.join(os.tmpdir(), 'movrit-console-tests');
  return path.join(root, ...parts);
}

// The programs the tests start: from the environment CTest gives, else the usual build folder.
const build = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build');
export const movritBinary = process.env.MOVRIT_BINARY ?? path.join(build, 'movrit/program/movrit');
export const fixtureBinary = process.env.MOVRIT_CONSOLE_FIXTURE ?? path.join(build, 'ui/movrit_console_fixture');
