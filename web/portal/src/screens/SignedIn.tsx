import logo from '../logo.svg';

// What GET /admin/v1/me says about the caller.
export interface Me {
  admin: boolean;
  kind?: string;
  name?: string;
  email?: string;
  subject?: string;
  issuer?: string;
}

// The one page a signed-in user without administrator rights sees: who they
// are, and how to get a personal key for their tools.
export function SignedIn(props: { me: Me; logout: () => void }) {
  const { me } = props;
  const who = me.email || me.name || me.subject || 'you';
  return (
    <div class="gate">
      <div class="gate-card signed-in">
        <img src={logo} alt="" class="gate-logo" width="56" height="56" />
        <h1>ZANTO</h1>
        <p>
          Signed in as <strong>{who}</strong>
        </p>
        {me.name && me.name !== who ? <p class="muted small">User name: {me.name}</p> : null}
        <div class="notice">This account has no administrator rights on this gateway, so the portal's management screens are not available.</div>
        <p>Create a personal key for your AI tools from your terminal:</p>
        <pre>
          <code>zanto-ai login --sso</code>
        </pre>
        <p class="muted small">Ask an administrator of the gateway if you need administrator rights.</p>
        <button class="secondary wide" onClick={props.logout}>
          Logout
        </button>
      </div>
    </div>
  );
}
