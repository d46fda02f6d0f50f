// The development service on loopback for one test file: started as the file
// loads, with the user its tests sign in as, and closed after the file's tests.
import { after } from "node:test";
import { startDevService } from "../../tools/dev-service/service.js";

export const PASSWORD = "correct horse";

/**
 * `{ service, user }`: `options` go to the service; with an `email` a user is
 * registered under it with the password PASSWORD (and `balanceCents` when
 * given), else `user` is null.
 */
export async function serviceForFile({ email = null, balanceCents, ...options } = {}) {
  const service = await startDevService(options);
  after(() => service.close());
  const user = email === null ? null : service.createUser(email, PASSWORD, balanceCents === undefined ? {} : { balanceCents });
  return { service, user };
}
