// A client application that signs a user in through the provider with
// openid-client, a maintained OpenID Connect client library that validates
// strictly. The end-to-end tests drive it over its standard streams, one JSON
// object per line:
//
//   node rp.mjs <issuer> <client_id> <client_secret> <redirect_uri>
//     -> {"authorize": "<URL>"}           after discovery of <issuer>
//   <- {"callback": "<URL>"}             where the browser came back to
//     -> {"ok": true, "sub": ..., "email": ..., "userinfo": {...},
//         "refreshed": true, "id_token_claims": {...}}
//   or, at any failure, {"ok": false, "error": "<message>", "code": ...}
//      and exit status 1.
//
// The library does the checks: the authorisation response's state and iss
// (RFC 9207), PKCE, the ID token's signature against the provider's key set
// (non-repudiation checks on), its iss, aud, azp, exp, iat and nonce, the
// userinfo subject. The one check it leaves out for the code flow, at_hash,
// is made here. The only relaxation is allowInsecureRequests, because the
// provider under test listens on plain http on 127.0.0.1.

import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'

import * as client from 'openid-client'

// The backend the provider is asked to sign the user in at.
const kConnector = 'corp'
const kScope = 'openid email profile offline_access'

function Print(object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

// The library wraps the precise reason in `cause`: the whole chain, outermost
// first, so that a failure says what was refused.
function Describe(err) {
  const parts = []
  for (let e = err; e instanceof Error && parts.length < 8; e = e.cause) {
    if (!parts.includes(e.message)) parts.push(e.message)
  }
  return parts.join(': ')
}

function Fail(err) {
  const answer = { ok: false, error: Describe(err) }
  if (err?.code !== undefined) answer.code = err.code
  // An OAuth error answer of the provider (ResponseBodyError).
  if (err?.error !== undefined) answer.oauth_error = err.error
  if (err?.status !== undefined) answer.status = err.status
  Print(answer)
  process.exit(1)
}

// at_hash (OpenID Connect Core 3.1.3.6): the left half of the access token's
// digest under the hash of the ID token's signing algorithm, base64url.
function AtHash(accessToken, alg) {
  const bits = alg === 'EdDSA' ? '512' : alg.slice(-3)
  const hashes = { 256: 'sha256', 384: 'sha384', 512: 'sha512' }
  if (!(bits in hashes)) throw new Error(`no at_hash for the algorithm ${alg}`)
  const digest = createHash(hashes[bits]).update(accessToken, 'ascii').digest()
  return digest.subarray(0, digest.length / 2).toString('base64url')
}

function Header(jwt) {
  return JSON.parse(Buffer.from(jwt.split('.')[0], 'base64url').toString('utf8'))
}

// The provider puts at_hash in every ID token it issues beside an access
// token; a missing or wrong one is a failure.
function CheckAtHash(tokens, what) {
  const claims = tokens.claims()
  if (claims === undefined) throw new Error(`${what}: no ID token`)
  const expected = AtHash(tokens.access_token, Header(tokens.id_token).alg)
  if (claims.at_hash !== expected) {
    throw new Error(`${what}: ID token at_hash ${JSON.stringify(claims.at_hash)} does not match the access token`)
  }
  return claims
}

function FirstLine() {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: process.stdin })
    // Settled before close(), whose 'close' event would reject it.
    lines.once('line', (line) => {
      resolve(line)
      lines.close()
    })
    lines.once('close', () => reject(new Error('standard input ended before the callback')))
  })
}

async function Main() {
  const [issuer, clientId, clientSecret, redirectUri] = process.argv.slice(2)
  if (redirectUri === undefined) {
    throw new Error('usage: node rp.mjs <issuer> <client_id> <client_secret> <redirect_uri>')
  }

  const config = await client.discovery(
    new URL(issuer),
    clientId,
    { client_secret: clientSecret, redirect_uris: [redirectUri], response_types: ['code'] },
    client.ClientSecretBasic(clientSecret),
    { execute: [client.allowInsecureRequests, client.enableNonRepudiationChecks] },
  )

  // What a real application keeps in the user's session between the two legs.
  const verifier = client.randomPKCECodeVerifier()
  const state = client.randomState()
  const nonce = client.randomNonce()
  const authorize = client.buildAuthorizationUrl(config, {
    redirect_uri: redirectUri,
    scope: kScope,
    code_challenge: await client.calculatePKCECodeChallenge(verifier),
    code_challenge_method: 'S256',
    state,
    nonce,
    connector_id: kConnector,
  })
  Print({ authorize: authorize.href })

  const message = JSON.parse(await FirstLine())
  if (typeof message?.callback !== 'string') throw new Error('expected {"callback": "<URL>"}')

  const tokens = await client.authorizationCodeGrant(config, new URL(message.callback), {
    pkceCodeVerifier: verifier,
    expectedState: state,
    expectedNonce: nonce,
    idTokenExpected: true,
  })
  const claims = CheckAtHash(tokens, 'code grant')
  if (tokens.refresh_token === undefined) throw new Error('code grant: no refresh token for offline_access')

  const userinfo = await client.fetchUserInfo(config, tokens.access_token, claims.sub)

  const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token)
  if (refreshed.id_token !== undefined) {
    const again = CheckAtHash(refreshed, 'refresh grant')
    if (again.sub !== claims.sub) throw new Error('refresh grant: the ID token names another subject')
  }
  // The new access token works where the first one did.
  await client.fetchUserInfo(config, refreshed.access_token, claims.sub)

  Print({
    ok: true,
    sub: claims.sub,
    email: claims.email,
    userinfo,
    refreshed: typeof refreshed.access_token === 'string' && refreshed.access_token !== tokens.access_token,
    rotated: typeof refreshed.refresh_token === 'string' && refreshed.refresh_token !== tokens.refresh_token,
    id_token_claims: claims,
  })
}

Main().catch(Fail)
