// Shows which gateway answered, from the public sign-in document.
fetch("/auth/config")
  .then((r) => r.json())
  .then((cfg) => {
    const p = document.createElement("p");
    p.textContent = "Gateway API: " + cfg.v1_base_url;
    document.getElementById("app").appendChild(p);
  })
  .catch(() => {});
