// Runs the checks in order and exits non-zero on the first failure, naming it.
export async function runChecks(checks) {
  for (const check of checks) {
    try {
      await check();
      console.log(`ok ${check.name}`);
    } catch (err) {
      console.error(`FAILED ${check.name}: ${err?.stack ?? err}`);
      process.exit(1);
    }
  }
}
