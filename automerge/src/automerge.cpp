// The Automerge document layer lands here.
namespace automerge {}
