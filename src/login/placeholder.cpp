// Placeholder until the login code lands (deleted then).
namespace zanto::login {}
