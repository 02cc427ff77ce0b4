// A real OpenID Connect provider on loopback for the single sign-on tests, started by
// tests/harness/oidc.sh: OIDC_CLIENT_SECRET=<secret> node provider.mjs <port> (the secret stays out of
// the process list).
//
// The client "brevane" (confidential, HTTP Basic at the token endpoint) may be sent back to
// http://127.0.0.1:<any port>/api/auth/sso/callback (a loopback client, RFC 8252), and PKCE is
// required. Sign-in uses the provider's own pages: any login with any password signs in as the
// account of that name, then the consent page asks once per sign-in session. Accounts, by the
// login typed:
//   alice               alice@example.test, email_verified true, groups ["Backup Admins", "staff"]
//   bob                 bob@example.test, email_verified false
//   carol               carol@example.test, no email_verified claim
//   adm-<x>             <x>@example.test, verified, groups ["Backup Admins"]
//   ops-<x>             <x>@example.test, verified, groups ["ops"]
//   unverified-<x>      <x>@example.test, email_verified false
//   unconfirmed-<x>     <x>@example.test, no email_verified claim
//   anything else <x>   <x>@example.test, verified, groups ["staff"]
// The subject is the login; name is "Test <login>", preferred_username the login.
import Provider from "oidc-provider";

const port = Number(process.argv[2]);
const secret = process.env.OIDC_CLIENT_SECRET;
if (!port || !secret) {
  console.error("usage: OIDC_CLIENT_SECRET=<secret> node provider.mjs <port>");
  process.exit(2);
}
const issuer = `http://127.0.0.1:${port}`;

function account(login) {
  const a = { email_verified: true, groups: ["staff"], name: login };
  const rules = [
    [/^adm-(.+)$/, { groups: ["Backup Admins"] }],
    [/^ops-(.+)$/, { groups: ["ops"] }],
    [/^unverified-(.+)$/, { email_verified: false }],
    [/^unconfirmed-(.+)$/, { email_verified: undefined }],
  ];
  const fixed = {
    alice: { groups: ["Backup Admins", "staff"] },
    bob: { email_verified: false },
    carol: { email_verified: undefined },
  };
  for (const [re, over] of rules) {
    const m = re.exec(login);
    if (m) Object.assign(a, over, { name: m[1] });
  }
  if (fixed[login]) Object.assign(a, fixed[login]);
  const claims = {
    sub: login,
    email: `${a.name}@example.test`.toLowerCase(),
    name: `Test ${login}`,
    preferred_username: login,
    groups: a.groups,
  };
  if (a.email_verified !== undefined) claims.email_verified = a.email_verified;
  return claims;
}

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: "brevane",
      client_secret: secret,
      application_type: "native",
      redirect_uris: ["http://127.0.0.1/api/auth/sso/callback"],
      grant_types: ["authorization_code"],
      response_types: ["code"],
      token_endpoint_auth_method: "client_secret_basic",
    },
  ],
  pkce: { required: () => true },
  claims: {
    openid: ["sub"],
    email: ["email", "email_verified"],
    profile: ["name", "preferred_username"],
    groups: ["groups"],
  },
  scopes: ["openid", "email", "profile", "groups"],
  cookies: { keys: [secret] },
  async findAccount(ctx, id) {
    const claims = account(id);
    return { accountId: id, async claims() { return claims; } };
  },
});
provider.on("server_error", (ctx, err) => console.error("server_error", err));
provider.listen(port, "127.0.0.1", () => console.log(`oidc-provider listening on ${issuer}`));
